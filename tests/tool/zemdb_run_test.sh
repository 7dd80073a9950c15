#!/bin/sh
# zemdb_run_test.sh: zemdb-run(1) as its users run it: a seeded database,
# the command's status, signals to either side, a daemon that cannot start,
# and nothing left behind in any of these.
# Usage: zemdb_run_test.sh BUILD_DIR CASE
set -u
build=$1 case=$2
run="$build/bin/zemdb-run/zemdb-run"
tool_dir="$build/bin/zemdb"
export ZEMDB_RUN_DAEMON="$build/sbin/zemdbd/zemdbd"
PATH="$tool_dir:$PATH"
export PATH LC_ALL=C

work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-run-test.XXXXXX") || exit 1
chmod 0755 "$work"
# zemdb-run makes its roots here, so that what it leaves is easy to see.
mkdir "$work/tmp" && chmod 1777 "$work/tmp"
export TMPDIR="$work/tmp"
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL ($case): $*" >&2; failed=1; }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', expected '$2'"; }

# No root in TMPDIR and no daemon serving one of ours.
nothing_left() {
  left=$(ls -A "$TMPDIR")
  [ -z "$left" ] || fail "left behind in TMPDIR: $left"
  if ps -eo args= | grep -F "$TMPDIR/zemdb-run." | grep -v grep >/dev/null; then
    fail "a daemon still runs: $(ps -eo pid=,args= | grep -F "$TMPDIR/zemdb-run." | grep -v grep)"
  fi
}

# Waits (at most 10 s) until file exists and is not empty.
await() {
  i=0
  while [ ! -s "$1" ] && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ -s "$1" ] || fail "never appeared: $1"
}

case $case in
seeded)
  printf '# seed\nnet.eth0.mtu = 1500\nattr net.eth0.mac 6 6 0x0002b3c4d5e6\n' >"$work/seed.txt"
  "$run" --load "$work/seed.txt" --dump "$work/out.txt" --node hw.product.zem.alt -- \
    sh -c 'zemdb get net.eth0.mtu && zemdb -r hw.product.zem.alt add a.b x &&
           zemdb set net.eth0.mtu 9000 && exit 3' >"$work/stdout" 2>"$work/stderr"
  expect_eq "$?" 3 "status"
  expect_eq "$(cat "$work/stdout")" 1500 "COMMAND's output"
  expect_eq "$(cat "$work/stderr")" "" "stderr"
  expect_eq "$(cat "$work/out.txt")" "node net
node net.eth0
attr net.eth0.mac 6 6 0x0002b3c4d5e6
attr net.eth0.mtu 0 4 \"9000\"
root hw.product.zem.alt
node a
attr a.b 0 256 \"x\"" "the dump"
  # The dump loads back into a run of its own, as it was.
  "$run" --node hw.product.zem.alt --load "$work/out.txt" --dump "$work/again.txt" true
  expect_eq "$?" 0 "status of the second run"
  cmp -s "$work/out.txt" "$work/again.txt" || fail "the dump of the reload differs"
  nothing_left
  ;;
status)
  for want in 0 1 42; do
    "$run" sh -c "exit $want"
    expect_eq "$?" "$want" "exit $want"
  done
  "$run" sh -c 'test "$ZEMDB_ROOT" != "" && zemdb exists hw.product.zem.config.x; [ $? -eq 1 ]'
  expect_eq "$?" 0 "ZEMDB_ROOT names a served root"
  # A PATH of searchable directories only: one the caller may not search
  # makes the search fail with EACCES (126), as env(1) reports it too.
  PATH=/usr/bin:/bin "$run" no-such-command-here 2>"$work/stderr"
  expect_eq "$?" 127 "a COMMAND not found"
  expect_eq "$(cat "$work/stderr")" "zemdb-run: no-such-command-here: No such file or directory" "its message"
  nothing_left
  ;;
command_killed)
  "$run" sh -c 'kill -9 $$'
  expect_eq "$?" 137 "COMMAND killed by SIGKILL"
  "$run" --dump "$work/out.txt" sh -c 'zemdb add a.b v; kill -SEGV $$'
  expect_eq "$?" 139 "COMMAND killed by SIGSEGV"
  expect_eq "$(cat "$work/out.txt")" "node a
attr a.b 0 256 \"v\"" "the dump after a killed COMMAND"
  nothing_left
  ;;
sigterm|sigint|sighup)
  sig=$(echo "$case" | sed 's/^sig//' | tr a-z A-Z)
  # A background job of a shell starts with SIGINT ignored; the test wants
  # it as a terminal would deliver it.
  env --default-signal="$sig" "$run" -- sh -c 'echo "$ZEMDB_ROOT" >"$0"; exec sleep 30' \
    "$work/root" &
  pid=$!
  await "$work/root"
  kill -s "$sig" "$pid"
  wait "$pid"
  status=$?
  case $sig in TERM) want=143 ;; INT) want=130 ;; HUP) want=129 ;; esac
  expect_eq "$status" "$want" "status after SIG$sig"
  [ ! -e "$(cat "$work/root")" ] || fail "the root is still there"
  nothing_left
  ;;
killed)
  # zemdb-run killed outright: its daemon ends with it (the root stays;
  # nothing could remove it).
  "$run" -- sh -c 'echo $$ >"$1"; echo "$ZEMDB_ROOT" >"$0"; exec sleep 30' \
    "$work/root" "$work/command.pid" &
  pid=$!
  await "$work/root"
  await "$work/command.pid"
  root=$(cat "$work/root")
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  i=0
  while ps -eo args= | grep -F "zemdbd --root $root" | grep -v grep >/dev/null &&
        [ "$i" -lt 50 ]; do
    sleep 0.1; i=$((i + 1))
  done
  if ps -eo args= | grep -F "zemdbd --root $root" | grep -v grep >/dev/null; then
    fail "the daemon outlived zemdb-run"
  fi
  kill "$(cat "$work/command.pid")"
  rm -rf "$root"
  ;;
no_start)
  "$run" --node 'bad..name' true 2>"$work/stderr"
  expect_eq "$?" 125 "status when the daemon does not start"
  # One line: ours, with the daemon's first line.
  expect_eq "$(wc -l <"$work/stderr" | tr -d ' ')" 1 "lines of its message"
  grep -q "^zemdb-run: zemdbd did not start (exit status [12]): zemdbd: .*bad\.\.name" \
    "$work/stderr" || fail "its message: $(cat "$work/stderr")"
  "$run" --daemon "$work/none" true 2>"$work/stderr"
  expect_eq "$?" 125 "status without a daemon"
  expect_eq "$(cat "$work/stderr")" "zemdb-run: cannot run $work/none: No such file or directory" "its message"
  nothing_left
  ;;
bad_seed)
  printf 'a.b = 1\nattr c 0 1 "x"\n' >"$work/seed.txt"
  "$run" --load "$work/seed.txt" -- sh -c 'echo ran >"$0"' "$work/ran" 2>"$work/stderr"
  expect_eq "$?" 125 "status for a malformed seed"
  expect_eq "$(cat "$work/stderr")" "zemdb-run: --load $work/seed.txt:2: c: a key needs 2 to 15 components" "its message"
  [ ! -e "$work/ran" ] || fail "COMMAND ran"
  "$run" --load "$work/none.txt" true 2>"$work/stderr"
  expect_eq "$?" 125 "status for a missing seed"
  expect_eq "$(cat "$work/stderr")" "zemdb-run: --load $work/none.txt: No such file or directory" "its message"
  "$run" --dump "$work/no/such/dir/out.txt" true 2>"$work/stderr"
  expect_eq "$?" 125 "status for a dump that cannot be written"
  expect_eq "$(cat "$work/stderr")" "zemdb-run: --dump $work/no/such/dir/out.txt: No such file or directory" "its message"
  "$run" 2>"$work/stderr"
  expect_eq "$?" 125 "status without COMMAND"
  expect_eq "$(cat "$work/stderr")" "zemdb-run: no COMMAND given; try 'zemdb-run --help'" "its message"
  nothing_left
  ;;
options)
  "$run" --keep true 2>"$work/stderr"
  expect_eq "$?" 0 "status with --keep"
  root=$(sed -n 's/^zemdb-run: the system root is kept in //p' "$work/stderr")
  [ -d "$root/var/run/zemdbd/tree.stopped" ] || fail "--keep kept no stopped tree: '$root'"
  rm -rf "$root"
  "$run" --trace "$work/trace" zemdb add a.b v
  expect_eq "$?" 0 "status with --trace"
  # Read as JSON: every line an object, the attribute's record among them.
  python3 -c 'import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
want = {"op": "record", "name": "b", "value": "76", "errno": 0}
sys.exit(0 if any(all(l.get(k) == v for k, v in want.items())
                  for l in lines) else 1)' \
    "$work/trace" || fail "no record of the attribute in the trace"
  "$run" --absent zemdb get a.b 2>/dev/null
  expect_eq "$?" 4 "--absent: no database"
  "$run" --no-rootnode zemdb -r hw.product.zem get zemdb_rootnode 2>/dev/null
  expect_eq "$?" 3 "--no-rootnode: no root-node name"
  "$run" zemdb -r hw.product.zem get zemdb_rootnode >"$work/stdout"
  expect_eq "$(cat "$work/stdout")" hw.product.zem.config "the root-node name without --no-rootnode"
  nothing_left
  ;;
finds_daemon)
  # From the build tree, the tree's own daemon, with nothing set.
  env -u ZEMDB_RUN_DAEMON "$run" -- sh -c 'zemdb add a.b v && zemdb get a.b' \
    >"$work/stdout" 2>"$work/stderr"
  expect_eq "$?" 0 "status of the build tree's zemdb-run"
  expect_eq "$(cat "$work/stdout")" v "COMMAND's output"
  expect_eq "$(cat "$work/stderr")" "" "stderr"
  # A copy with no daemon beside it and none in its tree names where it looked.
  mkdir "$work/alone"
  cp "$run" "$work/alone/zemdb-run"
  env -u ZEMDB_RUN_DAEMON LD_LIBRARY_PATH="$build/lib/libzemdb" "$work/alone/zemdb-run" -- true \
    2>"$work/stderr"
  expect_eq "$?" 125 "status without a daemon to run"
  grep -qF "zemdb-run: no zemdbd to run (tried $work/sbin/zemdbd, " "$work/stderr" ||
    fail "its message: $(cat "$work/stderr")"
  grep -q "ZEMDB_RUN_DAEMON" "$work/stderr" || fail "its message: $(cat "$work/stderr")"
  nothing_left
  ;;
changes)
  printf 'old.v = seeded\n' >"$work/seed.txt"
  "$run" --load "$work/seed.txt" --changes "$work/changes.txt" --node hw.product.zem.alt -- \
    sh -c 'zemdb add net.eth0.mtu 1500 && zemdb set net.eth0.mtu 9000 &&
           zemdb set old.v "a b\"c" && zemdb add -x -t 6 net.mac 0002b3c4d5e6 &&
           zemdb -r hw.product.zem.alt add x.y z && zemdb rm net.eth0.mtu &&
           zemdb rm -r old && exit 3' >"$work/stdout" 2>"$work/stderr"
  expect_eq "$?" 3 "status"
  expect_eq "$(cat "$work/stderr")" "" "stderr"
  # The seed's entries are no change of COMMAND's; each line names the writer.
  expect_eq "$(sed 's/ pid [0-9]* comm / pid P comm /' "$work/changes.txt")" \
'add node hw.product.zem.config.net pid P comm zemdb
add node hw.product.zem.config.net.eth0 pid P comm zemdb
add attr hw.product.zem.config.net.eth0.mtu 0 256 "1500" pid P comm zemdb
set attr hw.product.zem.config.net.eth0.mtu 0 256 "1500" -> 0 4 "9000" pid P comm zemdb
set attr hw.product.zem.config.old.v 0 6 "seeded" -> 0 5 "a b\"c" pid P comm zemdb
add attr hw.product.zem.config.net.mac 6 256 0x0002b3c4d5e6 pid P comm zemdb
add node hw.product.zem.alt.x pid P comm zemdb
add attr hw.product.zem.alt.x.y 0 256 "z" pid P comm zemdb
rm attr hw.product.zem.config.net.eth0.mtu 0 4 "9000" pid P comm zemdb
rm attr hw.product.zem.config.old.v 0 5 "a b\"c" pid P comm zemdb
rm node hw.product.zem.config.old pid P comm zemdb' "the changes"
  # Nothing lost when COMMAND changes more than the daemon queues for a
  # watcher that does not read.
  i=0; : >"$work/many.txt"
  while [ "$i" -lt 3000 ]; do echo "many.k$i = v" >>"$work/many.txt"; i=$((i + 1)); done
  "$run" --changes "$work/many-changes.txt" -- zemdb load "$work/many.txt"
  expect_eq "$?" 0 "status of the large load"
  # The node, then each attribute, made in one step with its exact value.
  expect_eq "$(wc -l <"$work/many-changes.txt" | tr -d ' ')" 3001 "lines of its changes"
  expect_eq "$(grep -c '^add attr hw.product.zem.config.many.k[0-9]* 0 1 "v" pid ' "$work/many-changes.txt")" \
    3000 "attributes made with their exact values"
  # Written as the dump is: another user's link at the path is replaced,
  # never followed; the caller's own link is, to a file or to a pipe.
  if [ "$(id -u)" -eq 0 ]; then
    ln -s "$work/victim" "$work/link.txt" && chown -h 65534:65534 "$work/link.txt"
    "$run" --changes "$work/link.txt" -- zemdb add a.b v
    expect_eq "$?" 0 "status with another user's link at the path"
    [ ! -e "$work/victim" ] || fail "--changes wrote through another user's link"
    [ -f "$work/link.txt" ] && [ ! -L "$work/link.txt" ] || fail "--changes did not replace the link"
  fi
  ln -s /proc/self/fd/1 "$work/out.txt"
  expect_eq "$("$run" --changes "$work/out.txt" -- zemdb add a.b p | sed 's/ pid [0-9]* comm / pid P comm /')" \
    'add node hw.product.zem.config.a pid P comm zemdb
add attr hw.product.zem.config.a.b 0 256 "p" pid P comm zemdb' "the changes to a pipe"
  [ -L "$work/out.txt" ] || fail "the caller's link to a pipe was replaced"
  # A system without the database: nothing changes, and the file says so.
  "$run" --absent --changes "$work/absent.txt" -- zemdb add a.b v 2>/dev/null
  expect_eq "$?" 4 "status of a change on a system without the database"
  [ -f "$work/absent.txt" ] && [ ! -s "$work/absent.txt" ] || fail "--absent: changes written: $(cat "$work/absent.txt")"
  "$run" --changes "$work/no/such/dir/c.txt" true 2>"$work/stderr"
  expect_eq "$?" 125 "status for changes that cannot be written"
  expect_eq "$(cat "$work/stderr")" "zemdb-run: --changes $work/no/such/dir/c.txt: No such file or directory" "its message"
  nothing_left
  ;;
attach)
  # The daemon of another root: used, and left as it was.
  mkdir -m 0755 "$work/root"
  "$ZEMDB_RUN_DAEMON" --root "$work/root" || fail "zemdbd did not start"
  daemon_pid=$(cat "$work/root/var/run/zemdbd.pid")
  "$run" --attach "$work/root" --changes "$work/changes.txt" --dump "$work/dump.txt" -- \
    zemdb add a.b v
  expect_eq "$?" 0 "status with --attach"
  expect_eq "$(sed 's/ pid [0-9]* comm / pid P comm /' "$work/changes.txt")" \
'add node hw.product.zem.config.a pid P comm zemdb
add attr hw.product.zem.config.a.b 0 256 "v" pid P comm zemdb' "the changes"
  expect_eq "$(cat "$work/dump.txt")" 'node a
attr a.b 0 256 "v"' "the dump"
  kill -0 "$daemon_pid" 2>/dev/null || fail "the attached daemon was stopped"
  [ "$(ZEMDB_ROOT="$work/root" zemdb get a.b)" = v ] || fail "the attached database lost the change"
  kill "$daemon_pid"
  i=0
  while kill -0 "$daemon_pid" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  "$run" --attach "$work/root" --node hw.product.zem.alt true 2>"$work/stderr"
  expect_eq "$?" 125 "status for --attach with --node"
  grep -q "^zemdb-run: --attach starts no daemon" "$work/stderr" || fail "its message: $(cat "$work/stderr")"
  nothing_left
  ;;
squatted)
  # Another user binds every readiness socket name zemdb-run could pick from
  # its pid and the clock: the run must not depend on a name others can take.
  python3 - "$run" >"$work/stdout" 2>"$work/stderr" <<'PY'
import os, resource, socket, sys, time
run = sys.argv[1]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
go_r, go_w = os.pipe()
child = os.fork()
if child == 0:
    os.close(go_w)
    os.read(go_r, 1)
    os.execv(run, [run, "--", "true"])
os.close(go_r)
ready_r, ready_w = os.pipe()
squatter = os.fork()
if squatter == 0:
    os.close(ready_r)
    if os.getuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    now = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000000
    held = []
    for ms in range(now, now + min(3000, hard - 100)):
        for prefix in ("zemdb-run", "zemdb-testing"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            try:
                s.bind("\0%s-%d-%d" % (prefix, child, ms))
            except OSError:
                s.close()
                continue
            held.append(s)
            break
    os.write(ready_w, b"x")
    time.sleep(60)
    os._exit(0)
os.close(ready_w)
os.read(ready_r, 1)
os.write(go_w, b"x")
_, status = os.waitpid(child, 0)
os.kill(squatter, 9)
os.waitpid(squatter, 0)
sys.exit(os.waitstatus_to_exitcode(status))
PY
  expect_eq "$?" 0 "status of zemdb-run -- true beside a squatter"
  expect_eq "$(cat "$work/stderr")" "" "stderr"
  nothing_left
  ;;
unprivileged)
  if [ "$(id -u)" -ne 0 ]; then echo "SKIP: dropping to uid 65534 needs root"; exit 0; fi
  # The programs where user nobody can read them, whatever the checkout's
  # mode.
  stage="$work/stage"
  mkdir "$stage"
  cp "$run" "$tool_dir/zemdb" "$ZEMDB_RUN_DAEMON" "$stage/"
  cp -L "$build/lib/libzemdb/libzemdb.so.1" "$stage/"
  chmod -R a+rX "$stage"
  printf 'a.b = seeded\n' >"$work/seed.txt"
  chmod 0644 "$work/seed.txt"
  # Where nobody may write its changes.
  mkdir "$work/mine" && chown 65534:65534 "$work/mine"
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env LD_LIBRARY_PATH="$stage" PATH="$stage:/usr/bin:/bin" ZEMDB_RUN_DAEMON="$stage/zemdbd" \
    "$stage/zemdb-run" --load "$work/seed.txt" --changes "$work/mine/changes.txt" -- \
    sh -c 'zemdb add c.d mine && zemdb set a.b changed && zemdb get a.b c.d' >"$work/stdout" 2>"$work/stderr"
  expect_eq "$?" 0 "status as nobody"
  expect_eq "$(cat "$work/stdout")" "a.b = changed
c.d = mine" "what nobody wrote"
  expect_eq "$(cat "$work/stderr")" "" "stderr"
  expect_eq "$(sed 's/ pid [0-9]* comm / pid P comm /' "$work/mine/changes.txt")" \
'add node hw.product.zem.config.c pid P comm zemdb
add attr hw.product.zem.config.c.d 0 256 "mine" pid P comm zemdb
set attr hw.product.zem.config.a.b 0 6 "seeded" -> 0 7 "changed" pid P comm zemdb' "nobody's changes"
  nothing_left
  ;;
dump_links)
  # Another user's link at the dump's path (in a directory anyone writes)
  # is replaced, never written through, and so is a hard link; the
  # caller's own link is followed, and a pipe is written to.
  if [ "$(id -u)" -ne 0 ]; then echo "SKIP: making another user's link needs root"; exit 0; fi
  printf 'keep me\n' >"$work/victim"
  ln -s "$work/victim" "$work/soft.txt" && chown -h 65534:65534 "$work/soft.txt"
  ln "$work/victim" "$work/hard.txt"
  for out in soft hard; do
    "$run" --dump "$work/$out.txt" zemdb add a.b v
    expect_eq "$?" 0 "status of the dump to the $out link"
    [ -f "$work/$out.txt" ] && [ ! -L "$work/$out.txt" ] || fail "the $out link is still there"
    expect_eq "$(cat "$work/$out.txt")" "node a
attr a.b 0 256 \"v\"" "the dump in place of the $out link"
  done
  expect_eq "$(cat "$work/victim")" "keep me" "the file the links named"
  ln -s "$work/victim" "$work/own.txt"
  "$run" --dump "$work/own.txt" zemdb add a.b w
  [ -L "$work/own.txt" ] || fail "the caller's own link was replaced"
  expect_eq "$(cat "$work/victim")" "node a
attr a.b 0 256 \"w\"" "the dump through the caller's own link"
  ln -s /proc/self/fd/1 "$work/out.txt"
  expect_eq "$("$run" --dump "$work/out.txt" zemdb add a.b p | cat)" "node a
attr a.b 0 256 \"p\"" "the dump to a pipe"
  [ -L "$work/out.txt" ] || fail "the caller's link to a pipe was replaced"
  expect_eq "$(ls -A "$work" | grep -c 'txt\.')" 0 "temporaries left"
  nothing_left
  ;;
*)
  echo "zemdb_run_test.sh: unknown case $case" >&2
  exit 2
  ;;
esac
[ "$failed" -eq 0 ] && echo "PASS ($case)"
exit "$failed"
