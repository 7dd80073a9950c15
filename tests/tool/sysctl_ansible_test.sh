#!/bin/sh
# sysctl_ansible_test.sh: an Ansible playbook of ansible.posix.sysctl run
# against a database of zemdb-run's, with the tool's sysctl link first on
# PATH (sysctl_playbook.yml).  Skipped where Ansible is not installed.
# Usage: sysctl_ansible_test.sh SOURCE_DIR BUILD_DIR
set -u
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd) || exit 1
if ! command -v ansible-playbook >/dev/null 2>&1; then
  echo "SKIP: ansible-playbook is not installed (Debian package ansible)"
  exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zemdb-ansible-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
export ZEMDB_RUN_DAEMON="$build/sbin/zemdbd/zemdbd"
PATH="$build/bin/zemdb/sysctl:$build/bin/zemdb:$PATH"
export PATH LC_ALL=C.UTF-8 HOME="$work" ANSIBLE_LOCAL_TEMP="$work/ansible-local" \
  ANSIBLE_REMOTE_TEMP="$work/ansible-remote" ANSIBLE_NOCOLOR=1 \
  ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 \
  ZEMDB_TEST_SYSCTL_FILE="$work/zemdb-sysctl.conf"
[ "$(command -v sysctl)" = "$build/bin/zemdb/sysctl/sysctl" ] || {
  echo "FAIL: the sysctl first on PATH is $(command -v sysctl)"; exit 1; }
"$build/bin/zemdb-run/zemdb-run" -- sh -c '
  zemdb add net.eth0.mtu 1500 &&
  ansible-playbook -i localhost, "$1"' sh "$src/tests/tool/ansible/sysctl_playbook.yml" \
  >"$work/out" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  cat "$work/out"
  echo "FAIL: the playbook exited $rc"
  exit 1
fi
grep -E '^localhost' "$work/out"
# The settings file holds the last value, as the module wrote it.
[ "$(cat "$work/zemdb-sysctl.conf")" = "hw.product.zem.config.net.eth0.mtu=4000" ] || {
  echo "FAIL: the settings file holds: $(cat "$work/zemdb-sysctl.conf")"; exit 1; }
echo "PASS"
