#!/usr/bin/env bash
# The spy as a Windows user installs it, under Wine against the native
# simulator: a C program (tests/spy/spy_client.c) runs once with the real
# Tarvex.dll beside it, then in folders where the spy is Tarvex.dll and the
# real one is found each way the spy looks for it. Each spied run must give
# the program the same results and a read time-out that is not early; its
# record, decoded by the native `orvel trace`, must name the real DLL taken
# and hold the frames the simulator saw and the time-out the program
# measured. Then: a copy of the spy in the real one's place is refused, not
# called into; a record cut short is reported, not misread; a second process
# appends to the same file.
#
# usage: spy_under_wine_test.sh WINE_RUNNER WINE_PREFIX NATIVE_SIM NATIVE_ORVEL
#          CLIENT SPY_DLL TARVEX_DLL ORVEL_DLL CIPHON_DLL PORT
# Exit 77 (skipped) when the native simulator or tool is not built.
set -uo pipefail

wine_runner=$1 wine_prefix=$2 sim=$3 orvel=$4 client=$5 spy=$6 tarvex=$7 orvel_dll=$8 ciphon=$9 port=${10}

# shellcheck source=wine_sim_fixture.sh
source "$(dirname "$0")/wine_sim_fixture.sh"
need_native "$sim" "$orvel"
make_work winspy

# ---- The simulator, with its own trace, as COM<port> of the prefix ------------
"$wine_runner" "$wine_prefix" || fail "no Wine prefix at $wine_prefix"
start_sim --trace

# The DLLs an application ships beside itself, but Tarvex.dll.
ship() {
    mkdir -p "$1"
    cp "$client" "$1/spy_client.exe"
    cp "$orvel_dll" "$ciphon" "$1/"
}

# Runs the client in FOLDER with the environment given after it; its
# standard output in OUT, standard error in OUT.err.
run_client() {
    local folder=$1 out=$2
    shift 2
    env "$@" timeout 120 "$wine_runner" "$wine_prefix" "$folder/spy_client.exe" "$port" >"$out" 2>"$out.err"
}

frames_seen=0
# The simulator's frames since the last call, each way, as its trace prints them.
new_sim_frames() {
    local name=$1
    grep '^#[0-9]* in ' "$work/sim.out" | tail -n +$((frames_seen + 1)) | sed 's/^#[0-9]* in  //' >"$work/$name.sim_in"
    grep '^#[0-9]* out ' "$work/sim.out" | tail -n +$((frames_seen + 1)) | sed 's/^#[0-9]* out //' >"$work/$name.sim_out"
    frames_seen=$(grep -c '^#[0-9]* in ' "$work/sim.out")
}

# ---- Plainly -----------------------------------------------------------------
ship "$work/plain"
cp "$tarvex" "$work/plain/Tarvex.dll"
run_client "$work/plain" "$work/plain.out" || fail "the client failed plainly: $(cat "$work/plain.out" "$work/plain.out.err")"
grep -qx 'COM_Open=1' "$work/plain.out" || fail "the port did not open plainly: $(cat "$work/plain.out")"
new_sim_frames plain
[[ -s $work/plain.sim_in ]] || fail "the simulator saw no frames of the plain run"

# ---- Under the spy, each way of finding the real DLL -------------------------
# name | where the real DLL is | how the record file is named
cases=(
    "other_name|Tarvex-real.dll beside the spy|TARVEX_SPY_FILE"
    "named_by_path|TARVEX_SPY_REAL names real\\Tarvex.dll|tarvex-spy.conf"
    "folder_above|Tarvex.dll in the folder above the spy's|TARVEX_SPY_FILE"
)
first_record=""
for entry in "${cases[@]}"; do
    IFS='|' read -r name where naming <<<"$entry"
    folder=$work/$name
    record=$work/$name.rec
    environment=()
    case $name in
        other_name)
            ship "$folder"
            cp "$tarvex" "$folder/Tarvex-real.dll"
            real=$folder/Tarvex-real.dll ;;
        named_by_path)
            ship "$folder"
            mkdir "$folder/real"
            cp "$tarvex" "$folder/real/Tarvex.dll"
            real=$folder/real/Tarvex.dll
            environment+=("TARVEX_SPY_REAL=$(winpath "$real")") ;;
        folder_above)
            mkdir "$folder"
            cp "$tarvex" "$folder/Tarvex.dll"
            real=$folder/Tarvex.dll
            folder=$folder/tarvex-spy
            ship "$folder" ;;
    esac
    cp "$spy" "$folder/Tarvex.dll"
    case $naming in
        TARVEX_SPY_FILE) environment+=("TARVEX_SPY_FILE=$(winpath "$record")") ;;
        # As Notepad saves it: a byte order mark and CR LF.
        tarvex-spy.conf) printf '\xEF\xBB\xBF%s\r\n' "$(winpath "$record")" >"$folder/tarvex-spy.conf" ;;
    esac

    run_client "$folder" "$work/$name.out" "${environment[@]}" ||
        fail "$name: the client failed under the spy: $(cat "$work/$name.out" "$work/$name.out.err")"
    new_sim_frames "$name"

    # Same results, call by call; the read not early (500 + 200 ms).
    diff <(grep -v '^timeout_ms=' "$work/plain.out") <(grep -v '^timeout_ms=' "$work/$name.out") ||
        fail "$name ($where): the program saw other results under the spy"
    waited=$(sed -n 's/^timeout_ms=//p' "$work/$name.out")
    awk -v w="$waited" 'BEGIN { exit !(w >= 700) }' || fail "$name: the read under the spy timed out early: $waited ms"

    # The record is whole and names the program and the real DLL.
    [[ -s $record ]] || fail "$name: no record written ($naming)"
    "$orvel" trace "$record" >"$work/$name.trace" 2>"$work/$name.trace.err" || fail "$name: orvel trace failed"
    [[ ! -s $work/$name.trace.err ]] || fail "$name: the record is not whole: $(cat "$work/$name.trace.err")"
    session=$(grep -m1 ' process [0-9]* ' "$work/$name.trace")
    expected="$(winpath "$folder/spy_client.exe") (real library $(winpath "$real"))"
    [[ ${session,,} == *"${expected,,}" ]] ||
        fail "$name: the session names another program or real DLL than $expected: $session"
    grep -q "COM$port  COM_Open($port) = 1" "$work/$name.trace" || fail "$name: no COM_Open in the record"

    # The frames each way are those the simulator saw in this run.
    sed -n 's/^.*#[0-9]* > //p' "$work/$name.trace" >"$work/$name.spy_in"
    sed -n 's/^.*#[0-9]* < //p' "$work/$name.trace" >"$work/$name.spy_out"
    [[ -s $work/$name.sim_in ]] || fail "$name: the simulator saw no frames"
    diff "$work/$name.sim_in" "$work/$name.spy_in" || fail "$name: the commands in the record differ from the simulator's"
    diff "$work/$name.sim_out" "$work/$name.spy_out" || fail "$name: the replies in the record differ from the simulator's"
    grep -q 'power up' "$work/$name.spy_in" || fail "$name: no power-up command in the record"

    # The time-out as the spy measured it, against the program's own clock.
    recorded=$("$orvel" trace --json "$record" |
        sed -n 's/.*"event":"timeout".*"waited_ns":\([0-9]*\).*/\1/p' | head -1)
    [[ -n $recorded ]] || fail "$name: no time-out event in the record"
    awk -v r="$recorded" -v w="$waited" 'BEGIN { d = w - r / 1e6; exit !(r / 1e6 >= 700 && d >= 0 && d < 200) }' ||
        fail "$name: the spy recorded a ${recorded} ns wait; the program measured $waited ms"
    echo "$name: $where, record named by $naming: same results, $(grep -c . "$work/$name.trace") events decoded"
    [[ -n $first_record ]] || first_record=$name
done

# ---- A copy of the spy in the real one's place -------------------------------
ship "$work/self_copy"
cp "$spy" "$work/self_copy/Tarvex.dll"
cp "$spy" "$work/self_copy/Tarvex-real.dll"
if run_client "$work/self_copy" "$work/self_copy.out" "TARVEX_SPY_FILE=$(winpath "$work/self_copy.rec")"; then
    fail "the client ran with two copies of the spy and no real DLL: $(cat "$work/self_copy.out")"
fi
grep -q 'tarvex-spy: the real Tarvex.dll was not found' "$work/self_copy.out.err" ||
    fail "two copies of the spy: $(cat "$work/self_copy.out" "$work/self_copy.out.err")"

# ---- A record cut short ------------------------------------------------------
record=$work/$first_record.rec
size=$(stat -c %s "$record")
whole=$(grep -c . "$work/$first_record.trace")
for cut in 1 17; do
    head -c $((size - cut)) "$record" >"$work/torn.rec"
    "$orvel" trace "$work/torn.rec" >"$work/torn.txt" 2>"$work/torn.err"
    [[ $? == 1 ]] || fail "a torn record ($cut) is not decoded with exit status 1"
    grep -q 'cut short' "$work/torn.err" || fail "a record cut by $cut bytes is not reported torn"
    [[ $(grep -c . "$work/torn.txt") -ge $((whole - 1)) ]] || fail "records before the torn one are lost ($cut)"
done
# ---- A second process on the same file ---------------------------------------
# It appends after the first one's records (no second header, nothing
# written over) and starts a session of its own.
record=$work/$first_record.rec
cp "$record" "$work/first.rec"
run_client "$work/$first_record" "$work/again.out" "TARVEX_SPY_FILE=$(winpath "$record")" ||
    fail "the second run failed: $(cat "$work/again.out" "$work/again.out.err")"
size=$(stat -c %s "$work/first.rec")
[[ $(stat -c %s "$record") -gt $size ]] || fail "the second process added nothing to the record"
cmp -s -n "$size" "$work/first.rec" "$record" || fail "the second process wrote over the first one's records"
[[ $(grep -aob TVXSPYRC "$record" | wc -l) == 1 ]] || fail "a second header in the record"
"$orvel" trace "$record" >"$work/again.trace" 2>"$work/again.trace.err" || fail "orvel trace of both runs failed"
[[ ! -s $work/again.trace.err ]] || fail "the record of both runs is not whole: $(cat "$work/again.trace.err")"
[[ $(grep -c ' process [0-9]* ' "$work/again.trace") == 2 ]] || fail "not two sessions in the record of both runs"

# ---- Records that cannot be kept: said, and every call still forwarded -------
printf 'my notes\r\n' >"$work/notes.txt"
for record in "$work/none/x.rec" "$work/notes.txt"; do
    run_client "$work/$first_record" "$work/unkept.out" "TARVEX_SPY_FILE=$(winpath "$record")" ||
        fail "$record: the client failed: $(cat "$work/unkept.out" "$work/unkept.out.err")"
    diff <(grep -v '^timeout_ms=' "$work/plain.out") <(grep -v '^timeout_ms=' "$work/unkept.out") ||
        fail "$record: the program saw other results"
    grep -q '^tarvex-spy: nothing is recorded: ' "$work/unkept.out.err" ||
        fail "$record: not said: $(cat "$work/unkept.out.err")"
done
[[ $(cat "$work/notes.txt") == $'my notes\r' ]] || fail "a file that is not a record was written to"
echo PASS
