# shellcheck shell=bash disable=SC2154  # wine_prefix, port and sim come from the test
# Sourced by the Wine tests that run Windows programs against the native
# simulator: needs wine_prefix and port set, and the native programs checked
# by need_native. Gives a work folder removed at exit, fail, winpath, and
# start_sim, which maps the simulator's line as COM<port> of the prefix.

# need_native PROGRAM...: exit 77 (skipped) when one is not built.
need_native() {
    local program
    for program in "$@"; do
        if [[ ! -x $program ]]; then
            echo "SKIP: native $program not built. Build the native tree first" \
                 "(cmake --workflow --preset test) or point ORVEL_NATIVE_BUILD_DIR at one."
            exit 77
        fi
    done
}

# make_work NAME: the work folder $work, and the cleanup that ends the
# simulator, removes the prefix's COM<port> link and the folder at exit.
make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-$1.XXXXXX")
    work=$(realpath "$work")
    sim_pid=""
    link=$(realpath -m "$wine_prefix")/dosdevices/com$port
    trap cleanup EXIT
}
cleanup() {
    if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
        kill "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    rm -f "$link"
    rm -rf "$work"
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A path as Windows programs under Wine see it (drive Z: is the root).
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

# start_sim OPTIONS...: the native simulator on COM<port>, its output in
# $work/sim.out; its line is mapped for Wine and exported for native programs.
start_sim() {
    : >"$work/sim.out"
    "$sim" --port "$port" "$@" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    local mapping=""
    for _ in $(seq 200); do
        mapping=$(grep -m1 -E "^TARVEX_COM$port=" "$work/sim.out" || true)
        [[ -n $mapping ]] && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    [[ -n $mapping ]] || fail "orvel-sim $* named no line: $(cat "$work/sim.out" "$work/sim.err")"
    ln -sfn "${mapping#*=}" "$link"
    export "${mapping?}"
}
