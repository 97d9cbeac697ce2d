#!/usr/bin/env bash
# pcscd with the reader driver and real clients, against orvel-sim. One
# pcscd for each scenario:
#
# session (the default)
#   - pcsc_scan lists the reader and the card's ATR;
#   - a pyscard session selects 3F01 and reads binary data: exactly the
#     bytes that OrvelRdBin reads;
#   - the simulator stopped mid-session (a silent reader) gives the client
#     an error after the line's time-out; killed (the line hangs up), at
#     once; pcscd stays responsive, and once the reader is back a new
#     session works.
# command-blocks
#   - every command block the card library sends, each compared byte for
#     byte with what a pyscard client's APDUs put on the line
#     (command_blocks.py); GET RESPONSE with the command's class, as
#     javax.smartcardio sends it.
# malformed-atr
#   - the simulated card sends malformed ATRs, one after the other under the
#     same device name: pyscard's ATR parser reads what it gets, T=0 is
#     offered, and pcscd's log names each malformed ATR.
#
# pcscd runs in the foreground with its own configuration folder, in a
# private mount namespace where a temporary folder covers /run/pcscd, so a
# system pcscd is never touched. That needs root and unshare; without them
# the test is skipped (exit 77) with the reason.
#
# usage: pcscd_end_to_end.sh ORVEL_SIM DRIVER RDBIN_REFERENCE PYTHON SCRIPT_DIR [SCENARIO]
#   command-blocks also needs the Python package: PYTHONPATH (python/src) and
#   ORVEL_LIBRARY_DIR (the built libraries) in the environment.
set -euo pipefail

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*" >&2
    [[ -f ${work:-}/pcscd.log ]] && { echo "--- pcscd log (last 40 lines)"; tail -n 40 "$work/pcscd.log"; } >&2
    exit 1
}

if [[ ${1:-} == --inside ]]; then
    shift
    inside=true
else
    inside=false
fi
orvel_sim=$1 driver=$2 rdbin_reference=$3 python=$4 script_dir=$5 scenario=${6:-session}
reader_name="GCR400 test reader"
case $scenario in
    session | command-blocks | malformed-atr) ;;
    *) fail "unknown scenario $scenario" ;;
esac
# A silent reader is given up after two one-byte reads of 500 + T ms each.
timeout_ms=1000
silence_seconds=$((2 * (500 + timeout_ms) / 1000))

if ! $inside; then
    [[ ${ORVEL_PCSC_SANITIZED:-0} == 0 ]] || skip "the driver is built with sanitizers; pcscd is not and cannot load it"
    [[ $(id -u) == 0 ]] || skip "needs root for a private mount namespace (unshare -m)"
    for tool in pcscd pcsc_scan unshare mount; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    "$python" -c "import smartcard" 2>/dev/null || skip "$python has no pyscard (python3-pyscard)"
    if [[ $scenario == command-blocks ]]; then
        "$python" -c "import orvel" 2>/dev/null || fail "$python does not find the orvel package (PYTHONPATH)"
    fi
    unshare -m true 2>/dev/null || skip "unshare -m is not permitted here"
    exec unshare -m "$0" --inside "$@"
fi

# ---- inside the private mount namespace -------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/gcr400-pcscd.XXXXXX")
sim_pid="" pcscd_pid=""
finish() {
    local rc=$?
    [[ -n $pcscd_pid ]] && kill -TERM "$pcscd_pid" 2>/dev/null && wait "$pcscd_pid" 2>/dev/null
    [[ -n $sim_pid ]] && kill -TERM "$sim_pid" 2>/dev/null
    umount /run/pcscd 2>/dev/null || true
    [[ -n ${ORVEL_PCSC_KEEP_LOG:-} ]] && cp "$work/pcscd.log" "$ORVEL_PCSC_KEEP_LOG"
    rm -rf "$work"
    exit "$rc"
}
trap finish EXIT
export HOME=$work  # pcsc_scan keeps a cache under $HOME

mount --make-rprivate /
mkdir -p "$work/run" "$work/conf"
if [[ ! -d /run/pcscd ]]; then
    # Nothing to bind over: a private /run of our own holds the folder.
    mount -t tmpfs -o size=1m,mode=0755 orvel-pcsc-test /run
    mkdir /run/pcscd
fi
mount --bind "$work/run" /run/pcscd

# Starts orvel-sim (with any options given) and points $work/reader at its
# pseudo-terminal, as a /dev/serial/by-id link points at whichever tty the
# adapter got. Its trace, when asked for, follows the first line of sim.out.
start_simulator() {
    # The last simulator's output goes first: the redirection below happens
    # in the child, and a loaded machine can let the loop read the old line
    # (a pseudo-terminal that is gone) before the child truncates the file.
    rm -f "$work/sim.out"
    "$orvel_sim" --port 7 "$@" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    disown "$sim_pid"  # killed on purpose below: no job report
    local line=""
    for ((i = 0; i < 200; ++i)); do
        line=$(grep -m1 '^TARVEX_COM7=' "$work/sim.out" 2>/dev/null || true)
        [[ -n $line ]] && break
        sleep 0.05
    done
    [[ -n $line ]] || fail "orvel-sim printed no TARVEX_COM7 line"
    ln -sfn "${line#TARVEX_COM7=}" "$work/reader"
}

start_pcscd() {
    cat >"$work/conf/gcr400" <<CONF
FRIENDLYNAME "$reader_name"
DEVICENAME $work/reader:9600-8N1-${timeout_ms}ms
LIBPATH $driver
CONF
    pcscd --foreground --debug -c "$work/conf" >"$work/pcscd.log" 2>&1 &
    pcscd_pid=$!
    for ((i = 0; i < 200; ++i)); do
        [[ -S /run/pcscd/pcscd.comm ]] && break
        kill -0 "$pcscd_pid" 2>/dev/null || fail "pcscd exited at start"
        sleep 0.05
    done
    [[ -S /run/pcscd/pcscd.comm ]] || fail "pcscd did not open its socket"
}

# ---- command-blocks -----------------------------------------------------------

if [[ $scenario == command-blocks ]]; then
    # Both simulators start alike (seed, balance): the card answers the
    # library and the PC/SC client alike, so each row's follow-ups match too.
    card_options=(--seed 24 --balance 16777215)
    start_simulator --trace "${card_options[@]}"
    start_pcscd
    ORVEL_SIM=$orvel_sim timeout 120 "$python" "$script_dir/command_blocks.py" "$reader_name" "$work/sim.out" \
        "${card_options[@]}" || fail "the command blocks differ, or a session failed"
    exit 0
fi

# ---- malformed-atr ----------------------------------------------------------------

if [[ $scenario == malformed-atr ]]; then
    # Each ATR as the reader sends it, and the one clients get instead.
    atrs=(3B10:3B00 3B045349:3B025349 3B8F80:3B00 3B0453:3B0153 3B8001:3B00)
    first=true
    for pair in "${atrs[@]}"; do
        given=${pair%%:*} expected=${pair##*:}
        if ! $first; then
            # The line hangs up; pcscd finds the reader again under its name.
            kill -KILL "$sim_pid"
            sim_pid=""
        fi
        start_simulator --atr "$given"
        $first && start_pcscd
        first=false
        # The log line comes with the power-up of this simulator's card.
        spaced=$(sed 's/../& /g; s/ $//' <<<"$given")
        for ((i = 0; i < 400; ++i)); do
            grep -q "the card's ATR $spaced is malformed" "$work/pcscd.log" && break
            sleep 0.05
        done
        grep -q "the card's ATR $spaced is malformed" "$work/pcscd.log" ||
            fail "pcscd's log does not name the malformed ATR $spaced"
        timeout 60 "$python" "$script_dir/card_session.py" "$reader_name" atr "$expected" 30 ||
            fail "clients did not get $expected for the reader's $given"
        echo "the reader's ATR $given reaches clients as $expected, and pcscd's log names it"
    done
    exit 0
fi

# ---- session --------------------------------------------------------------------

start_simulator
expected=$(TARVEX_COM7="$work/reader" timeout 30 "$rdbin_reference" 7) || fail "OrvelRdBin did not read the card"
echo "OrvelRdBin reads: $expected"

start_pcscd

# pcsc_scan: the reader and the ATR (-n: no lookup in its card list).
scan=$(timeout 30 pcsc_scan -n -t 3 2>&1 || true)
grep -q "$reader_name" <<<"$scan" || fail "pcsc_scan does not list the reader: $scan"
grep -q "ATR: 3B 04 53 49 4D 31" <<<"$scan" || fail "pcsc_scan shows no ATR 3B 04 53 49 4D 31: $scan"
echo "pcsc_scan lists \"$reader_name\" with ATR 3B 04 53 49 4D 31"

session() { timeout 60 "$python" "$script_dir/card_session.py" "$reader_name" "$@"; }

got=$(session read) || fail "the pyscard session failed"
[[ $got == "$expected" ]] || fail "pyscard read $got, OrvelRdBin reads $expected"
echo "pyscard reads:    $got"

# pcscd answers and keeps the reader listed.
pcscd_responsive() {
    kill -0 "$pcscd_pid" 2>/dev/null || fail "pcscd died $1"
    local listed
    listed=$(timeout 20 pcsc_scan -n -r 2>&1) || fail "pcscd does not answer $1"
    grep -q "$reader_name" <<<"$listed" || fail "pcscd lost the reader $1: $listed"
}

# The reader falls silent mid-session: an error once the line's time-out
# has run (not early; the upper bound only rules out a hang).
session interrupted "$sim_pid" STOP "$silence_seconds" $((silence_seconds + 20)) ||
    fail "the client saw no error in time when the reader fell silent"
pcscd_responsive "after the reader fell silent"
got=$(session read 30) || fail "no session after the reader answered again"
[[ $got == "$expected" ]] || fail "after the silence pyscard read $got, expected $expected"
echo "after the silence, pyscard reads: $got"

# The line hangs up mid-session: an error at once, well before a time-out.
session interrupted "$sim_pid" KILL 0 $((silence_seconds - 1)) ||
    fail "the client saw no error at once when the reader went away"
sim_pid=""
pcscd_responsive "after the reader went away"

# The device comes back under the same name: pcscd picks the card up again.
start_simulator
got=$(session read 30) || fail "no session after the reader came back"
[[ $got == "$expected" ]] || fail "after the reader came back pyscard read $got, expected $expected"
echo "after the reader came back, pyscard reads: $got"
