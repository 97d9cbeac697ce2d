#!/usr/bin/env bash
# make_records.sh ORVEL ORVEL_SIM [OUTDIR]
# Records the example sessions in OUTDIR (default: records/ beside this
# script): the session in records/session.args, run by `orvel` through the
# recording spy against orvel-sim with one fault on the line each, as a
# terminal's line would be recorded in the field. Beside each NAME.rec,
# NAME.out holds what the program printed and its exit status.
set -euo pipefail
orvel=$1 sim=$2
here=$(cd "$(dirname "$0")" && pwd)
out=${3:-$here/records}
mkdir -p "$out"
mapfile -t session <"$here/records/session.args"
# The card's randoms from a fixed seed, so that each run prints the same.
card=(--port 7 --seed 1)

# name | orvel-sim faults (the debit is INS 34, the credit 36, the balance 32)
records=(
    "clean|"
    "silence|--fault no-reply@ins=32"
    "cut|--fault cut:9@ins=34"
    "corrupted|--fault corrupt:8@ins=36"
)

record() {
    local name=$1
    shift
    set +e
    "$sim" "${card[@]}" "$@" -- "$orvel" spy --record "$out/$name.rec" -- "$orvel" --port 7 "${session[@]}" \
        >"$out/$name.out" 2>&1
    echo "exit status $?" >>"$out/$name.out"
    set -e
}

for entry in "${records[@]}"; do
    IFS='|' read -r name faults <<<"$entry"
    # shellcheck disable=SC2086
    record "$name" $faults
done

# A hang-up: the reader goes away while the terminal waits for the debit's
# reply (held back 8 s): the simulator is stopped once the debit is on the line.
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
"$sim" "${card[@]}" --trace --fault late:8000@ins=34 >"$trace" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    [[ -s $trace ]] && break
    sleep 0.05
done
export "$(head -1 "$trace")"
"$orvel" spy --record "$out/hang-up.rec" -- "$orvel" --port 7 "${session[@]}" >"$out/hang-up.out" 2>&1 &
terminal=$!
for _ in $(seq 200); do
    grep -q 'INS 34' "$trace" && break
    sleep 0.05
done
kill "$sim_pid"
set +e
wait "$sim_pid"
wait "$terminal"
echo "exit status $?" >>"$out/hang-up.out"
set -e
