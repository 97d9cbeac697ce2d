# Sourced by the spy's shell tests: a work folder removed at exit, fail(),
# and start_simulator, which runs orvel-sim for COM7 with its output in
# $work/sim.out and exports TARVEX_COM7.
work=$(mktemp -d)
sim_pid=
cleanup() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# start_simulator ORVEL_SIM [OPTIONS...]
start_simulator() {
    local sim=$1
    shift
    "$sim" --port 7 "$@" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        [[ -s $work/sim.out ]] && break
        sleep 0.1
    done
    local export_line
    export_line=$(head -1 "$work/sim.out")
    [[ $export_line == TARVEX_COM7=* ]] || fail "orvel-sim printed '$export_line'"
    export "${export_line?}"
}
