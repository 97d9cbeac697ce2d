#!/usr/bin/env bash
# A record made on Windows replays on Linux: orvel.exe runs under Wine with
# the spy as its Tarvex.dll against the native simulator (a clean session,
# sessions with a fault on the line, a hang-up, an authentication), and each
# record is replayed by the native `orvel-sim --replay REC --no-delay` to the
# same commands run by the native orvel. The native run must print the same
# results, end with the same status, put the same frames on the line each way
# call for call (its own record, made through `orvel spy`, against the
# Windows one, as `orvel trace` shows them; and as `orvel trace --diff`
# compares them, but for the authentication's fresh challenge), and leave the
# simulator with exit status 0 (nothing diverged, nothing left unanswered).
#
# Then a program that waits for the acknowledgement with ACK_Check
# (ack_check_client.c), against a scripted peer: the Windows DLL's reads and
# writes within ACK_Check never reach the spy, so its record holds the call
# alone; replayed to the native build of the program, it must give the same
# results and frames.
#
# usage: replay_wine_record_test.sh WINE_RUNNER WINE_PREFIX NATIVE_SIM NATIVE_ORVEL
#          NATIVE_PEER NATIVE_ACK_CLIENT ORVEL_EXE ACK_CLIENT_EXE SPY_DLL TARVEX_DLL
#          ORVEL_DLL CIPHON_DLL PORT
# Exit 77 (skipped) when a native program is not built.
set -uo pipefail

wine_runner=$1 wine_prefix=$2 sim=$3 orvel=$4 peer=$5 ack_client=$6 orvel_exe=$7 ack_client_exe=$8
spy=$9 tarvex=${10} orvel_dll=${11} ciphon=${12} port=${13}

# shellcheck source=wine_sim_fixture.sh
source "$(dirname "$0")/wine_sim_fixture.sh"
need_native "$sim" "$orvel" "$peer" "$ack_client"
make_work winreplay

# stop_sim: SIGTERM, and its exit status in $sim_status.
stop_sim() {
    kill "$sim_pid"
    wait "$sim_pid"
    sim_status=$?
    sim_pid=""
}

# The frames of a record, as `orvel trace` shows them, without the times.
# A fresh challenge is drawn on each run: the key-file selection's challenge
# and the card's cryptogram (the first 4 of the 12 bytes of the reply that
# carries it) are masked, the card random kept.
frames() {
    "$orvel" trace "$1" | sed -n "s/^.*COM$port  \(#[0-9]* [<>] .*\)\$/\1/p" |
        sed -E -e 's/(SELECT KEY FILE .* data )[0-9A-F]{16}$/\1<challenge>/' \
            -e 's/(< status 00 data )[0-9A-F]{8}([0-9A-F]{16} SW 90 00)/\1<cryptogram>\2/'
}

"$wine_runner" "$wine_prefix" || fail "no Wine prefix at $wine_prefix"

# orvel.exe as a Windows user runs it under the spy: the spy as Tarvex.dll
# beside it, the real one as Tarvex-real.dll.
app=$work/app
mkdir "$app"
cp "$orvel_exe" "$app/orvel.exe"
cp "$orvel_dll" "$ciphon" "$app/"
cp "$tarvex" "$app/Tarvex-real.dll"
cp "$spy" "$app/Tarvex.dll"

keys=(--key-a 0102030405060708 --key-b 1112131415161718)
card=(--serial 1032547698BADCFE "${keys[@]}")
session=(power-on info select 3F01 balance)

# name | simulator options of the recorded run | frame at which the simulator
# goes away (a hang-up) | orvel commands | replay options
cases=(
    "clean|||${session[*]}|"
    "silence|--fault no-reply@3||${session[*]}|"
    "corrupted|--fault corrupt:8@2||${session[*]}|"
    "cut|--fault cut:9@4||${session[*]}|"
    "stall|--fault stall:1600:4@2||${session[*]}|"
    "hang-up|--fault late:8000@3|3|${session[*]}|"
    "authentication|||power-on select 3F01 auth ${keys[*]} balance|${keys[*]}"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name faults hang_up_at commands replay_options <<<"$entry"
    read -ra commands <<<"$commands"
    read -ra faults <<<"$faults"
    read -ra replay_options <<<"$replay_options"

    # On Windows, recorded by the spy DLL.
    start_sim --trace "${card[@]}" "${faults[@]}"
    TARVEX_SPY_FILE=$(winpath "$work/$name.rec") timeout 120 \
        "$wine_runner" "$wine_prefix" "$app/orvel.exe" --port "$port" "${commands[@]}" \
        >"$work/$name.windows" 2>"$work/$name.windows.err" &
    client=$!
    if [[ -n $hang_up_at ]]; then
        # The simulator ends while orvel.exe waits for the frame's reply.
        for _ in $(seq 400); do
            grep -q "^#$hang_up_at in " "$work/sim.out" && break
            sleep 0.05
        done
        grep -q "^#$hang_up_at in " "$work/sim.out" || fail "$name: frame $hang_up_at never came: $(cat "$work/sim.out")"
        stop_sim
    fi
    wait "$client"
    windows_status=$?
    [[ -z $sim_pid ]] || stop_sim
    [[ $windows_status -le 1 ]] ||
        fail "$name: orvel.exe ended with $windows_status: $(cat "$work/$name.windows" "$work/$name.windows.err")"
    [[ -s $work/$name.rec ]] || fail "$name: the spy DLL wrote no record: $(cat "$work/$name.windows.err")"
    [[ -n $(frames "$work/$name.rec") ]] || fail "$name: no frames in the Windows record"

    # On Linux, replayed; the native run recorded by `orvel spy`.
    start_sim --replay "$work/$name.rec" --no-delay --trace "${replay_options[@]}"
    timeout 120 "$orvel" spy --record "$work/$name.replayed.rec" -- \
        "$orvel" --port "$port" "${commands[@]}" >"$work/$name.linux" 2>"$work/$name.linux.err"
    linux_status=$?
    stop_sim
    [[ $linux_status == "$windows_status" ]] ||
        fail "$name: orvel ended with $linux_status on the replay, orvel.exe with $windows_status on the line:" \
             "$(cat "$work/$name.linux" "$work/$name.linux.err")"
    diff "$work/$name.windows" "$work/$name.linux" || fail "$name: the replay gave other results"
    [[ $sim_status == 0 ]] || fail "$name: the replay ended with $sim_status: $(cat "$work/sim.out" "$work/sim.err")"
    diff <(frames "$work/$name.rec") <(frames "$work/$name.replayed.rec") ||
        fail "$name: the replay put other frames on the line"
    # Call for call, bytes each way and results, but where the challenge is fresh.
    if [[ -z ${replay_options[*]} ]]; then
        "$orvel" trace --diff "$work/$name.rec" "$work/$name.replayed.rec" >"$work/$name.diff" ||
            fail "$name: the replay's calls part from the Windows record's: $(cat "$work/$name.diff")"
    fi
    if [[ -n $hang_up_at ]]; then
        grep -q "^#$hang_up_at out .*then hang-up" "$work/sim.out" ||
            fail "$name: the replay did not hang up at frame $hang_up_at: $(cat "$work/sim.out")"
    fi
    echo "$name: $(frames "$work/$name.rec" | grep -c .) frames replayed, the same results and frames"
done

# The faults reached orvel.exe: the sessions with one are not the clean one.
for name in silence corrupted cut hang-up; do
    grep -q FAILED "$work/$name.windows" || fail "the $name fault did not show: $(cat "$work/$name.windows")"
done
"$orvel" trace "$work/stall.rec" | grep -q 'timed out' || fail "the stall did not show in the Windows record"
# The authentication was replayed for a challenge other than the recorded one.
key_file() { "$orvel" trace "$1" | grep -m1 -o 'SELECT KEY FILE .*'; }
recorded=$(key_file "$work/authentication.rec") replayed=$(key_file "$work/authentication.replayed.rec")
[[ -n $recorded && $recorded != "$replayed" ]] ||
    fail "the authentication's challenge was not fresh: '$recorded' on the line, '$replayed' on the replay"

# ---- ACK_Check, whose own reads and writes the record does not hold ------------
ack=$work/ack
mkdir "$ack"
cp "$ack_client_exe" "$ack/ack_check_client.exe"
cp "$tarvex" "$ack/Tarvex-real.dll"
cp "$spy" "$ack/Tarvex.dll"
# The client's frame, and the reply to it, in hex.
frame=363030343645303230303030303803
reply=363030373030334230343533343934443331334503
# name | the peer's script (after the acknowledgement the reply; the pause
# keeps the line up while the client waits)
ack_cases=(
    "acknowledged_after_a_wrong_byte|expect=$frame send=15 expect=$frame send=06$reply pause=4000"
    "wrong_bytes_only|expect=$frame send=15 expect=$frame send=15 expect=$frame send=15 expect=$frame pause=4000"
    "no_answer|expect=$frame pause=4000"
)
for entry in "${ack_cases[@]}"; do
    IFS='|' read -r name script <<<"$entry"
    read -ra script <<<"$script"
    TARVEX_SPY_FILE=$(winpath "$work/$name.rec") timeout 120 bash "$(dirname "$0")/line_driver.sh" \
        --wine-prefix "$wine_prefix" --peer-verdict --peer "$peer" --port="$port" "${script[@]}" \
        --run "$wine_runner" "$wine_prefix" "$ack/ack_check_client.exe" "$port" \
        >"$work/$name.windows" 2>"$work/$name.windows.err" ||
        fail "$name: the Windows run or its peer failed: $(cat "$work/$name.windows" "$work/$name.windows.err")"
    "$orvel" trace --calls "$work/$name.rec" | grep -q 'ACK_Check(' || fail "$name: no ACK_Check in the record"

    start_sim --replay "$work/$name.rec" --no-delay --trace
    timeout 120 "$orvel" spy --record "$work/$name.replayed.rec" -- "$ack_client" "$port" \
        >"$work/$name.linux" 2>"$work/$name.linux.err" ||
        fail "$name: the native client failed: $(cat "$work/$name.linux" "$work/$name.linux.err")"
    stop_sim
    diff "$work/$name.windows" "$work/$name.linux" || fail "$name: the replay gave other results"
    [[ $sim_status == 0 ]] || fail "$name: the replay ended with $sim_status: $(cat "$work/sim.out" "$work/sim.err")"
    # Call for call: the calls the native library made within ACK_Check
    # (its reads, the frame sent again) are left out, as the Windows record
    # never had them.
    "$orvel" trace --diff "$work/$name.rec" "$work/$name.replayed.rec" >"$work/$name.diff" ||
        fail "$name: the replay's calls part from the Windows record's: $(cat "$work/$name.diff")"
    echo "$name: $(grep -m1 ACK_Check "$work/$name.windows") on Windows and on the replay"
done
grep -qx 'ACK_Check=1 answer=06' "$work/acknowledged_after_a_wrong_byte.windows" ||
    fail "the acknowledgement was not seen: $(cat "$work/acknowledged_after_a_wrong_byte.windows")"
grep -qx 'ACK_Check=0 answer=15' "$work/wrong_bytes_only.windows" ||
    fail "the wrong bytes were not seen: $(cat "$work/wrong_bytes_only.windows")"

echo PASS
