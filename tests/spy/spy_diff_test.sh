#!/usr/bin/env bash
# spy_diff_test.sh ORVEL ORVEL_SIM
# orvel trace --diff on records the spy made: two runs of one session
# against the simulator compare the same (their times, process and thread
# ids and handles differ); a run that selects another file parts on COM7 at
# its SELECT, decoded, with the block helper's parting shown after it.
set -euo pipefail
orvel=$1 sim=$2
# shellcheck source=simulator_fixture.sh
source "$(dirname "$0")/simulator_fixture.sh"

start_simulator "$sim"
# A time-out far beyond any pause of a loaded machine: a read that timed out
# in one run only would part the records.
session() { "$orvel" spy --record "$work/$1.rec" -- "$orvel" --port 7 --timeout 10000 power-on select "$2" balance; }
session first 3F01 >"$work/first.out" || fail "the first run failed: $(cat "$work/first.out")"
session second 3F01 >"$work/second.out" || fail "the second run failed: $(cat "$work/second.out")"
set +e
session changed 3F02 >"$work/changed.out" 2>&1
set -e

set +e
"$orvel" trace --diff "$work/first.rec" "$work/second.rec" >"$work/same.txt" 2>"$work/same.err"
status=$?
set -e
[[ $status == 0 ]] || fail "two runs of one session: exit $status: $(cat "$work/same.txt" "$work/same.err")"
grep -Eq '^the same [0-9]+ calls \(2 ports\)$' "$work/same.txt" || fail "two runs of one session: $(cat "$work/same.txt")"

set +e
"$orvel" trace --diff "$work/first.rec" "$work/changed.rec" >"$work/parted.txt" 2>"$work/parted.err"
status=$?
set -e
[[ $status == 1 ]] || fail "a changed run: exit $status: $(cat "$work/parted.txt" "$work/parted.err")"
expect() { grep -q -- "$1" "$work/parted.txt" || fail "a changed run: no '$1' in: $(cat "$work/parted.txt")"; }
expect '^the records part ways on COM7 at its call [0-9]*, after'
expect '^  bytes written differ from byte'
expect 'SELECT FILE .* data 3F01$'
expect 'SELECT FILE .* data 3F02$'
expect '^the calls without a port parted before the line did'
# The line's parting is shown before the helpers'.
line=$(grep -n 'part ways on COM7' "$work/parted.txt" | cut -d: -f1)
helpers=$(grep -n 'without a port parted' "$work/parted.txt" | cut -d: -f1)
((line < helpers)) || fail "the helpers' parting is shown before the line's"

# The same from a pipe, and as JSON.
"$orvel" trace --diff "$work/first.rec" - --json <"$work/changed.rec" >"$work/parted.json" && fail "exit 0 for a parting"
python3 - "$work/parted.json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
assert j["result"] == "different" and j["port"] == 7, j
texts = [e["text"] for c in j["second"] for e in c["events"]]
assert any("SELECT FILE" in t and t.endswith("data 3F02") for t in texts), texts
assert j["helpers"]["port"] == -1, j["helpers"]
PY
echo "orvel trace --diff: two runs the same, a changed run parted at its SELECT"
