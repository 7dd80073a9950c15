#!/bin/sh
# load_dump.sh: what `zemdb load` and `zemdb dump` cost, on tmpfs, against a
# private zemdbd (zemdb-run).  For each size N it loads a dump of N
# attributes (100 to a node, 13-byte values) into an empty database, dumps
# that database, loads 10 more entries into it, and loads the same file
# again (which changes nothing).  One line per measure on stdout:
#
#   RESULT work=load n=N seconds=S us_per_attribute=U
#   RESULT work=dump n=N seconds=S us_per_attribute=U peak_kib=K
#   RESULT work=load10 n=N seconds=S
#   RESULT work=reload n=N seconds=S us_per_attribute=U
#
# Usage: bench/load_dump.sh BUILD_DIR [N...]   (default N: 1000 10000 100000)
# BUILD_DIR holds bin/zemdb/zemdb, bin/zemdb-run/zemdb-run and
# sbin/zemdbd/zemdbd.  ZEMDB_BENCH_PIN=CPU runs every command on that CPU
# (taskset), the daemon included.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [N...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
[ $# -gt 0 ] || set -- 1000 10000 100000
tool=$build/bin/zemdb/zemdb
run=$build/bin/zemdb-run/zemdb-run
for f in "$tool" "$run" "$build/sbin/zemdbd/zemdbd"; do
  [ -x "$f" ] || { echo "$0: $f: not built" >&2; exit 1; }
done
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
work=$(mktemp -d "$shm/zemdb-load-bench.XXXXXX")
trap '[ -n "${ZEMDB_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
pin=
[ -z "${ZEMDB_BENCH_PIN:-}" ] || pin="taskset -c $ZEMDB_BENCH_PIN"

# N attributes, 100 to a node, in the dump format (nodes first).
make_dump() {
  awk -v n="$1" 'BEGIN {
    print "node bench"
    for (i = 0; i < n; i++) {
      if (i % 100 == 0) printf "node bench.n%d\n", i / 100
      printf "attr bench.n%d.a%d 0 13 \"value%08d\"\n", i / 100, i, i
    }
  }'
}

for n in "$@"; do
  make_dump "$n" > "$work/seed.txt"
  printf 'node extra\n' > "$work/ten.txt"
  awk 'BEGIN { for (i = 0; i < 9; i++) printf "extra.k%d = %d\n", i, i }' >> "$work/ten.txt"
  # The measures run inside one zemdb-run, each timed by the shell's clock
  # in nanoseconds; the dump's peak memory from GNU time when there is one.
  TMPDIR=$work ZEMDB_BENCH_TOOL=$tool ZEMDB_BENCH_N=$n ZEMDB_BENCH_WORK=$work \
    ZEMDB_BENCH_PINNED=$pin $pin "$run" sh -c '
    set -eu
    t=$ZEMDB_BENCH_TOOL n=$ZEMDB_BENCH_N w=$ZEMDB_BENCH_WORK
    now() { date +%s%N; }
    report() {  # work start end [per-attribute]
      awk -v w="$1" -v n="$n" -v a="$2" -v b="$3" -v per="$4" -v extra="${5:-}" "BEGIN {
        s = (b - a) / 1e9
        line = sprintf(\"RESULT work=%s n=%d seconds=%.3f\", w, n, s)
        if (per) line = line sprintf(\" us_per_attribute=%.2f\", s * 1e6 / n)
        print line extra
      }"
    }
    a=$(now); $ZEMDB_BENCH_PINNED "$t" load "$w/seed.txt"; b=$(now)
    report load "$a" "$b" 1
    peak=
    if [ -x /usr/bin/time ]; then
      a=$(now)
      /usr/bin/time -f "%M" -o "$w/peak" $ZEMDB_BENCH_PINNED "$t" dump > "$w/out.txt"
      b=$(now)
      peak=" peak_kib=$(cat "$w/peak")"
    else
      a=$(now); $ZEMDB_BENCH_PINNED "$t" dump > "$w/out.txt"; b=$(now)
    fi
    report dump "$a" "$b" 1 "$peak"
    cmp -s "$w/seed.txt" "$w/out.txt" || { echo "dump differs from the load" >&2; exit 1; }
    a=$(now); $ZEMDB_BENCH_PINNED "$t" load "$w/ten.txt"; b=$(now)
    report load10 "$a" "$b" ""
    a=$(now); $ZEMDB_BENCH_PINNED "$t" load "$w/seed.txt"; b=$(now)
    report reload "$a" "$b" 1
  '
done
