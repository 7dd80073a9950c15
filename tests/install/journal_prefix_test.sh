#!/bin/sh
# journal_prefix_test.sh: zemdbd starts each stderr line with "<N>", its
# syslog priority, exactly when JOURNAL_STREAM names its stderr (as systemd
# sets it for a unit whose output goes to the journal).
# Usage: journal_prefix_test.sh ZEMDBD
set -eu
zemdbd=$1

work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-journal.XXXXXX")
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || :; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
fail() { echo "journal_prefix_test: $*" >&2; exit 1; }

# stream FILE: FILE's "device:inode", as JOURNAL_STREAM gives it.
stream() { stat -c '%d:%i' "$1"; }

# A failing start logs one line at LOG_CRIT (2).
: >"$work/err"
: >"$work/file"
JOURNAL_STREAM=$(stream "$work/err") "$zemdbd" --root "$work/file/none" 2>>"$work/err" &&
  fail "zemdbd started on a root below a file"
grep -q '^<2>zemdbd: --root .*/file/none: .*/file: Not a directory$' "$work/err" ||
  { cat "$work/err" >&2; fail "a fatal error is not logged as <2>"; }

# Another file's stream, a malformed one, none: no prefix.
: >"$work/other"
for value in "$(stream "$work/other")" "$(stream "$work/other")x" "garbage" ""; do
  : >"$work/err"
  JOURNAL_STREAM=$value "$zemdbd" --root "$work/file/none" 2>>"$work/err" &&
    fail "zemdbd started on a root below a file"
  grep -q '^zemdbd: --root ' "$work/err" ||
    { cat "$work/err" >&2; fail "JOURNAL_STREAM='$value' adds a prefix"; }
done

# A serving daemon's informational lines: <6>.
mkdir -m 0755 "$work/root"
: >"$work/err"
JOURNAL_STREAM=$(stream "$work/err") "$zemdbd" -f --root "$work/root" 2>>"$work/err" &
daemon_pid=$!
tries=0
until [ -S "$work/root/dev/zemdb" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || fail "zemdbd did not start serving"
  sleep 0.1
done
kill "$daemon_pid"
wait "$daemon_pid" || :
daemon_pid=
grep -q '^<6>zemdbd: ' "$work/err" || { cat "$work/err" >&2; fail "no <6> line"; }
if grep -v '^<[0-7]>zemdbd: ' "$work/err"; then
  fail "lines without a priority prefix"
fi
echo "journal_prefix_test: passed"
