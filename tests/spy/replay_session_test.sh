#!/usr/bin/env bash
# replay_session_test.sh ORVEL ORVEL_SIM
# A session of `orvel` recorded through the spy against orvel-sim with a
# fault on the line, then replayed by `orvel-sim --replay` to the same
# commands: the same results, the same exit status and the same frames
# each way call for call. Then a changed command list against a record:
# the divergence at its frame, and exit status 3.
set -euo pipefail
orvel=$1 sim=$2
# shellcheck source=simulator_fixture.sh
source "$(dirname "$0")/simulator_fixture.sh"

# start: start_simulator on a fresh output file (the last run's lines
# would pass for the export line before the new run truncates the file).
start() {
    rm -f "$work/sim.out"
    start_simulator "$@"
}

# stop_simulator: SIGTERM, and its exit status in $sim_status.
stop_simulator() {
    kill "$sim_pid"
    set +e
    wait "$sim_pid"
    sim_status=$?
    set -e
    sim_pid=
}

# The frames of a record, as `orvel trace` shows them, without the times.
frames() { "$orvel" trace "$1" | sed -n 's/^.*COM7  \(#[0-9]* [<>] .*\)$/\1/p'; }

commands=(power-on info select 3F01 balance)

# name | orvel-sim options of the recorded run | replay options
cases=(
    "clean||--no-delay"
    "silence|--fault no-reply@3|--no-delay"
    "cut|--fault cut:9@2|--no-delay"
    "corrupted|--fault corrupt:8@2|--no-delay"
    "stall|--fault stall:1600:4@2|--no-delay"
    "stall-timed|--fault stall:1600:4@2|"
)

for entry in "${cases[@]}"; do
    IFS='|' read -r name faults replay_options <<<"$entry"
    # shellcheck disable=SC2086
    start "$sim" $faults
    set +e
    "$orvel" spy --record "$work/$name.rec" -- "$orvel" --port 7 "${commands[@]}" >"$work/$name.recorded" 2>&1
    recorded_status=$?
    set -e
    stop_simulator
    [[ -s $work/$name.rec ]] || fail "$name: no record written"

    # shellcheck disable=SC2086
    start "$sim" --replay "$work/$name.rec" $replay_options
    set +e
    "$orvel" spy --record "$work/$name.replayed.rec" -- "$orvel" --port 7 "${commands[@]}" >"$work/$name.replayed" 2>&1
    replayed_status=$?
    set -e
    stop_simulator
    [[ $replayed_status == "$recorded_status" ]] ||
        fail "$name: orvel ended with $replayed_status on the replay, $recorded_status on the line"
    diff "$work/$name.recorded" "$work/$name.replayed" || fail "$name: the replay gave other results"
    [[ $sim_status == 0 ]] || fail "$name: the replay ended with $sim_status: $(cat "$work/sim.out")"
    diff <(frames "$work/$name.rec") <(frames "$work/$name.replayed.rec") ||
        fail "$name: the replay put other frames on the line"
    [[ -n $(frames "$work/$name.rec") ]] || fail "$name: no frames in the record"
done
# The faults did reach the application: not every run is the clean one.
grep -q FAILED "$work/silence.recorded" || fail "the silence did not show: $(cat "$work/silence.recorded")"
grep -q FAILED "$work/cut.recorded" || fail "the cut reply did not show: $(cat "$work/cut.recorded")"
grep -q FAILED "$work/corrupted.recorded" || fail "the corruption did not show: $(cat "$work/corrupted.recorded")"
# One stall is survived: a read timed out, and the reply still came whole.
"$orvel" trace "$work/stall.rec" | grep -q 'timed out' || fail "the stall did not show in the record"

# ---- a hang-up: the simulator goes away while orvel waits for a reply --------
start "$sim" --trace --fault late:8000@3
"$orvel" spy --record "$work/hangup.rec" -- "$orvel" --port 7 "${commands[@]}" >"$work/hangup.recorded" 2>&1 &
client=$!
for _ in $(seq 200); do
    grep -q '^#3 in ' "$work/sim.out" && break
    sleep 0.05
done
grep -q '^#3 in ' "$work/sim.out" || fail "the hang-up run never reached its third frame: $(cat "$work/sim.out")"
stop_simulator
set +e
wait "$client"
recorded_status=$?
set -e
"$orvel" trace "$work/hangup.rec" >"$work/hangup.txt"
start "$sim" --replay "$work/hangup.rec" --no-delay --trace
set +e
"$orvel" --port 7 "${commands[@]}" >"$work/hangup.replayed" 2>&1
replayed_status=$?
set -e
stop_simulator
grep -q 'then hang-up' "$work/sim.out" || fail "the replay did not hang up: $(cat "$work/sim.out") $(cat "$work/hangup.txt")"
[[ $replayed_status == "$recorded_status" ]] || fail "hang-up: orvel ended with $replayed_status, on the line $recorded_status"
diff "$work/hangup.recorded" "$work/hangup.replayed" || fail "hang-up: the replay gave other results"

# ---- a changed application ------------------------------------------------
start "$sim" --replay "$work/clean.rec" --no-delay --trace
"$orvel" --port 7 power-on select 3F01 info >"$work/changed.out" 2>&1 || true
stop_simulator
[[ $sim_status == 3 ]] || fail "a divergence ended the replay with $sim_status"
grep -q '^orvel-sim: replay diverged at frame 2 of port 7 (record offset [0-9]*, call [0-9]*): expected #2 > card-output GET INFO .*; received #2 > card-input  SELECT FILE' "$work/sim.out" ||
    fail "the divergence is not reported as expected: $(cat "$work/sim.out")"
grep -q '^replay diverged at frame 2 ' "$work/sim.out" || fail "the divergence is not in the trace: $(cat "$work/sim.out")"
[[ $(grep -c '^orvel-sim: replay diverged' "$work/sim.out") == 1 ]] || fail "stop mode reports once: $(cat "$work/sim.out")"
# ---- an authentication: a fresh challenge every run ----------------------------
keys=(--key-a 0102030405060708 --key-b 1112131415161718)
start "$sim"
"$orvel" spy --record "$work/auth.rec" -- "$orvel" --port 7 auth "${keys[@]}" >"$work/auth.recorded" 2>&1 ||
    fail "the authentication failed on the line: $(cat "$work/auth.recorded")"
stop_simulator
start "$sim" --replay "$work/auth.rec" --no-delay "${keys[@]}"
"$orvel" --port 7 auth "${keys[@]}" >"$work/auth.replayed" 2>&1 ||
    fail "the authentication failed on the replay with the key: $(cat "$work/auth.replayed") $(cat "$work/sim.out")"
stop_simulator
[[ $sim_status == 0 ]] || fail "the replay with the key ended with $sim_status: $(cat "$work/sim.out")"
diff "$work/auth.recorded" "$work/auth.replayed" || fail "the authentication gave other results on the replay"
start "$sim" --replay "$work/auth.rec" --no-delay
if "$orvel" --port 7 auth "${keys[@]}" >"$work/auth.keyless" 2>&1; then
    fail "the authentication passed on a replay without the key"
fi
stop_simulator
[[ $sim_status == 3 ]] || fail "the replay without the key ended with $sim_status"
grep -q '^orvel-sim: replay diverged at frame 4 .*expected #4 > card-input .*INS 28' "$work/sim.out" ||
    fail "without the key, no divergence at the key-file selection: $(cat "$work/sim.out")"

echo "replay session test passed"
