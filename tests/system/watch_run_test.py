#!/usr/bin/env python3
# watch_run_test.py: `zemdb watch --json`, started inside a zemdb-run test
# run, shows every change of that run, in order, with who made each.
# Usage: watch_run_test.py ZEMDB_RUN ZEMDB ZEMDBD
import json
import os
import subprocess
import sys
import tempfile

zemdb_run, zemdb, zemdbd = sys.argv[1:4]

# The run: a watcher first (its first line says it watches), then changes by
# processes that note their pids, then the watcher is stopped once it has
# written as many lines as there are to see (within 10 s).
script = r'''
set -e
"$ZEMDB" watch --json >"$OUT/watch.jsonl" 2>"$OUT/watch.err" &
watcher=$!
i=0
while [ ! -s "$OUT/watch.jsonl" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
sh -c 'echo $$ >"$OUT/p1"; exec "$ZEMDB" add app.net.mtu 1500' >/dev/null
sh -c 'echo $$ >"$OUT/p2"; exec "$ZEMDB" set app.net.mtu 9000' >/dev/null
sh -c 'echo $$ >"$OUT/p3"; exec "$ZEMDB" rm app.net.mtu' >/dev/null
# The watcher has written the removal (its line and the five before it),
# then a moment more, in which a line too many would show.
i=0
while [ "$(wc -l <"$OUT/watch.jsonl")" -lt 6 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
sleep 0.3
kill $watcher
'''

with tempfile.TemporaryDirectory() as out:
    os.chmod(out, 0o755)
    env = dict(os.environ, OUT=out, ZEMDB=zemdb, ZEMDB_RUN_DAEMON=zemdbd)
    rc = subprocess.run([zemdb_run, "--", "sh", "-c", script], env=env).returncode
    failures = []
    if rc != 0:
        failures.append(f"zemdb-run exited {rc}")
    lines = open(os.path.join(out, "watch.jsonl")).read().splitlines()
    events = [json.loads(line) for line in lines]  # every line is JSON
    pids = [int(open(os.path.join(out, f"p{i}")).read()) for i in (1, 2, 3)]
    root = "hw.product.zem.config"
    expected = [
        {"event": "watching", "prefix": ""},
        {"event": "node_made", "name": root + ".app", "pid": pids[0]},
        {"event": "node_made", "name": root + ".app.net", "pid": pids[0]},
        {"event": "attribute_made", "name": root + ".app.net.mtu",
         "type": 0, "len": 256,
         "value": "1500".encode().hex() + "00" * 252, "pid": pids[0]},
        {"event": "value_changed", "name": root + ".app.net.mtu", "type": 0,
         "len": 4, "value": "9000".encode().hex(), "pid": pids[1]},
        {"event": "removed", "name": root + ".app.net.mtu", "pid": pids[2]},
    ]
    if len(events) != len(expected):
        failures.append(f"{len(events)} lines, expected {len(expected)}: {lines}")
    for got, want in zip(events, expected):
        for key, value in want.items():
            if got.get(key) != value:
                failures.append(f"{key}: {got.get(key)!r}, expected {value!r} in {got}")
        if got["event"] != "watching":
            if got.get("uid") != os.geteuid():
                failures.append(f"uid in {got}")
            if got.get("comm") != "zemdb":
                failures.append(f"comm in {got}")
            if not got.get("time", "").endswith("Z"):
                failures.append(f"time in {got}")
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    sys.exit(1 if failures else 0)
