#!/usr/bin/env bash
# spy_session_test.sh ORVEL ORVEL_SIM SPY_CLIENT [TSHARK]
set -euo pipefail
orvel=$1 sim=$2 client=$3 tshark=${4:-}
# shellcheck source=simulator_fixture.sh
source "$(dirname "$0")/simulator_fixture.sh"

# ---- the simulator, with its own trace ---------------------------------------
start_simulator "$sim" --trace --pcapng "$work/sim.pcapng"

# ---- the same program, plainly and under the spy -----------------------------
"$client" 7 >"$work/plain.out" || fail "the client failed plainly: $(cat "$work/plain.out")"
plain_frames=$(grep -c '^#[0-9]* in ' "$work/sim.out")
"$orvel" spy --record "$work/session.rec" -- "$client" 7 >"$work/spied.out" ||
    fail "the client failed under the spy: $(cat "$work/spied.out")"
[[ -s $work/session.rec ]] || fail "no record written"

# Same results, call by call.
diff <(grep -v '^timeout_ms=' "$work/plain.out") <(grep -v '^timeout_ms=' "$work/spied.out") ||
    fail "the program saw other results under the spy"
grep -qx 'COM_Read=0' "$work/spied.out" || fail "the timed read did not time out"
# The one-byte read waits 500 + 200 ms: never early under the spy.
waited=$(sed -n 's/^timeout_ms=//p' "$work/spied.out")
awk -v w="$waited" 'BEGIN { exit !(w >= 700) }' || fail "the read under the spy timed out early: $waited ms"

# ---- the record decodes to the frames the simulator saw ----------------------
"$orvel" trace "$work/session.rec" >"$work/trace.txt" || fail "orvel trace failed"
sed -n 's/^.*#[0-9]* > //p' "$work/trace.txt" >"$work/spy_in.txt"
sed -n 's/^.*#[0-9]* < //p' "$work/trace.txt" >"$work/spy_out.txt"
grep '^#[0-9]* in ' "$work/sim.out" | tail -n +$((plain_frames + 1)) | sed 's/^#[0-9]* in  //' >"$work/sim_in.txt"
grep '^#[0-9]* out ' "$work/sim.out" | tail -n +$((plain_frames + 1)) | sed 's/^#[0-9]* out //' >"$work/sim_out.txt"
[[ -s $work/sim_in.txt ]] || fail "the simulator traced no frames of the spied run"
diff "$work/sim_in.txt" "$work/spy_in.txt" || fail "the commands in the record differ from the simulator's"
diff "$work/sim_out.txt" "$work/spy_out.txt" || fail "the replies in the record differ from the simulator's"
grep -q 'timed out after' "$work/trace.txt" || fail "the time-out is not in the decoded record"

# The time-out as the spy measured it, against the program's own clock.
recorded=$("$orvel" trace --json "$work/session.rec" |
    sed -n 's/.*"event":"timeout".*"waited_ns":\([0-9]*\).*/\1/p' | head -1)
[[ -n $recorded ]] || fail "no time-out event in the JSON"
awk -v r="$recorded" -v w="$waited" 'BEGIN { d = w - r / 1e6; exit !(r / 1e6 >= 700 && d >= 0 && d < 200) }' ||
    fail "the spy recorded a ${recorded} ns wait; the program measured $waited ms"

# Every JSON line is one object with an event kind.
"$orvel" trace --json "$work/session.rec" | python3 -c '
import json, sys
kinds = [json.loads(line)["event"] for line in sys.stdin]
assert "command" in kinds and "reply" in kinds and "session" in kinds, kinds
'

# ---- a program killed while recording, then another on the same file --------
# What was recorded before the kill is all there, whole; the next process
# appends after the space the killed one had reserved; a clean exit leaves
# the file no longer than its records.
set +e
"$orvel" spy --record "$work/killed.rec" -- "$client" 7 kill >"$work/killed.out" 2>&1
status=$?
set -e
[[ $status == 137 ]] || fail "the killed client ended with $status: $(cat "$work/killed.out")"
"$orvel" trace "$work/killed.rec" >"$work/killed.txt" 2>"$work/killed.err" || fail "the killed run's record failed to decode"
[[ ! -s $work/killed.err ]] || fail "the killed run's record: $(cat "$work/killed.err")"
grep -q -- '> card-input  SELECT FILE' "$work/killed.txt" || fail "the last command before the kill is missing"
grep -q -- '< .*SW 90 00' "$work/killed.txt" || fail "no reply before the kill"
"$orvel" spy --record "$work/killed.rec" -- "$client" 7 >/dev/null || fail "the client after the killed one failed"
"$orvel" trace "$work/killed.rec" >"$work/both.txt" 2>"$work/both.err" || fail "two sessions failed to decode"
[[ ! -s $work/both.err ]] || fail "two sessions: $(cat "$work/both.err")"
[[ $(grep -cE '^ *[0-9.]+ ms  process [0-9]+ ' "$work/both.txt") == 2 ]] || fail "two processes expected: $(head -3 "$work/both.txt")"
[[ $(grep -c -- '> card-input  SELECT FILE' "$work/both.txt") == 2 ]] || fail "the second session's frames are missing"
# (A region is 64 KiB; the clean session's records take far less.)
[[ $(stat -c %s "$work/session.rec") -lt 65536 ]] || fail "a clean exit left its unused space in the record"

# ---- orvel itself on the port: the line seen through the spy ----------------
mkdir "$work/tmp"
TMPDIR=$work/tmp "$orvel" --port 7 --trace power-on select 3F01 >"$work/tool.out" 2>&1 || fail "orvel on the port: $(cat "$work/tool.out")"
grep -q -- '-> #[0-9]* > card-input  SELECT FILE' "$work/tool.out" || fail "no traced frames on the port: $(cat "$work/tool.out")"
grep -q 'OrvelSelFil .*SW 90 00 (normal processing)' "$work/tool.out" || fail "no SW on the port: $(cat "$work/tool.out")"
if TMPDIR=$work/tmp "$orvel" --port 7 power-on select 9999 >"$work/refused.out" 2>&1; then fail "a refused select passed on the port"; fi
grep -q 'FAILED: the card answered 6A 82: file or application not found' "$work/refused.out" ||
    fail "the refusal on the port: $(cat "$work/refused.out")"
[[ -z $(ls -A "$work/tmp") ]] || fail "orvel left its private record behind: $(ls "$work/tmp")"

# ---- a torn and a damaged record ---------------------------------------------
size=$(stat -c %s "$work/session.rec")
whole=$(grep -c . "$work/trace.txt")
# Exit status 1: not a whole record; 2: no record at all.
for cut in 1 3 17 45; do
    head -c $((size - cut)) "$work/session.rec" >"$work/torn.rec"
    status=0
    "$orvel" trace "$work/torn.rec" >"$work/torn.txt" 2>"$work/torn.err" || status=$?
    [[ $status == 1 ]] || fail "a torn record ($cut) ended with $status"
    grep -q 'cut short' "$work/torn.txt" || fail "a record cut by $cut bytes is not reported torn"
    grep -q 'cut short' "$work/torn.err" || fail "a record cut by $cut bytes: no warning"
    # Everything before the torn record still decodes (the close was in it).
    [[ $(grep -c . "$work/torn.txt") -ge $((whole - 1)) ]] || fail "records before the torn one are lost ($cut)"
done
cp "$work/session.rec" "$work/damaged.rec"
printf '\xff' | dd of="$work/damaged.rec" bs=1 seek=$((size / 2)) conv=notrunc status=none
status=0
"$orvel" trace "$work/damaged.rec" >"$work/damaged.txt" 2>/dev/null || status=$?
[[ $status == 1 ]] || fail "a damaged record ended with $status"
grep -qE 'checksum|impossible length|do not add up' "$work/damaged.txt" || fail "a damaged record is not reported"
# Decoding resumed after the damaged record: the session's last call is there.
tail -1 "$work/trace.txt" | sed 's/^ *[0-9.]* ms  //' >"$work/last_call.txt"
grep -qF -f "$work/last_call.txt" "$work/damaged.txt" || fail "the records after the damaged one are not decoded"
printf 'not a record' >"$work/junk.rec"
status=0
"$orvel" trace "$work/junk.rec" >/dev/null 2>"$work/junk.err" || status=$?
[[ $status == 2 ]] || fail "a file of junk ended with $status"
grep -q 'not a spy record' "$work/junk.err" || fail "junk: $(cat "$work/junk.err")"

# ---- the capture, read back by tshark ----------------------------------------
# The bytes of each packet a capture should hold, from the simulator's trace
# lines (commands FILE, replies FILE): the ATR, each command APDU and its
# response APDU (data and SW1 SW2).
sim_pdus() {
    paste -d '\t' "$1" "$2" | awk -F'\t' '
        function bytes(text) { text = " " text; gsub(/ \(.*\)$/, "", text)
                               gsub(/ (INS|P1|P2|Lc|Le|data|amount|SW) /, " ", text); gsub(/ /, "", text); return text }
        /^power up/ { sub(/.*ATR /, "", $2); print $2; next }
        /^card-/ { sub(/.*CLA /, "", $1); sub(/^status .. /, "", $2); print bytes($1); print bytes($2) }'
}
# A capture's packets as tshark reads them: direction, bytes, instruction.
tshark_fields() {
    "$tshark" -r "$1" -T fields -e exported_pdu.p2p_dir -e exported_pdu.exported_pdu -e iso7816.apdu.ins \
        2>/dev/null | sed 's/0x//g' | tr a-f A-F
}

if [[ -n $tshark ]]; then
    "$orvel" trace "$work/session.rec" --pcapng "$work/session.pcapng" >/dev/null
    tshark_fields "$work/session.pcapng" >"$work/tshark.txt"
    sim_pdus "$work/sim_in.txt" "$work/sim_out.txt" >"$work/sim_pdus.txt"
    diff "$work/sim_pdus.txt" <(cut -f2 "$work/tshark.txt") || fail "tshark reads other APDUs than the simulator saw"
    # Direction: commands sent (0), answers received (1), the ATR first.
    directions=$(cut -f1 "$work/tshark.txt" | tr -d '\n')
    [[ $directions =~ ^1(01)+$ ]] || fail "packet directions: $directions"
    # The dissector names the ISO-class instructions as the simulator did.
    awk -F'\t' '$3 != "" { print $3 }' "$work/tshark.txt" >"$work/tshark_ins.txt"
    sed -n 's/^.*CLA 00 INS \(..\) .*/\1/p' "$work/sim_in.txt" >"$work/sim_ins.txt"
    [[ -s $work/sim_ins.txt ]] || fail "no ISO-class command in the session"
    diff "$work/sim_ins.txt" "$work/tshark_ins.txt" || fail "tshark reads other instructions than the simulator saw"
    "$tshark" -r "$work/session.pcapng" 2>/dev/null | head -1 | grep -q 'ATR' || fail "no ATR packet first"
    # Both captures dated by the wall clock (the record's anchor, the
    # simulator's clock): within a minute of now.
    if "$orvel" trace --json "$work/session.rec" | head -1 | grep -q '"time_unix_ns"'; then
        now=$(date +%s)
        for capture in session sim; do
            "$tshark" -r "$work/$capture.pcapng" -T fields -e frame.time_epoch 2>/dev/null |
                awk -v now="$now" '{ d = $1 - now; if (d < -60 || d > 60) bad = 1 } END { exit bad }' ||
                fail "$capture.pcapng is not dated now"
        done
    fi

    # The simulator's own capture of every client it served.
    grep '^#[0-9]* in ' "$work/sim.out" | sed 's/^#[0-9]* in  //' >"$work/all_in.txt"
    grep '^#[0-9]* out ' "$work/sim.out" | sed 's/^#[0-9]* out //' >"$work/all_out.txt"
    diff <(sim_pdus "$work/all_in.txt" "$work/all_out.txt") <(tshark_fields "$work/sim.pcapng" | cut -f2) ||
        fail "orvel-sim --pcapng holds other APDUs than it traced"
else
    echo "tshark not installed: the captures are not read back"
fi
echo "PASS"
