#!/usr/bin/env bash
# spy_host_safety_test.sh ORVEL ORVEL_SIM SPY_HOST SPY_LIBRARY
# What the program under the spy must never see, whatever the record file,
# the disk or the program's own descriptors do: a signal (SIGBUS, SIGPIPE,
# SIGXFSZ), a wait on a reader, a write into one of its files, other
# results. When the spy cannot record it says so once and forwards.
set -uo pipefail
orvel=$(realpath "$1") sim=$(realpath "$2") host=$(realpath "$3") spy=$(realpath "$4")
# shellcheck source=simulator_fixture.sh
source "$(dirname "$0")/simulator_fixture.sh"
start_simulator "$sim"

# Runs the host program under the spy recording into $1; its output in
# $work/out, its standard error in $work/err, its status in $status.
spied() {
    local record=$1
    shift
    TARVEX_SPY_FILE=$record LD_PRELOAD=$spy timeout 60 "$host" 7 "$@" >"$work/out" 2>"$work/err"
    status=$?
}
# The decoded record's card-output commands.
commands_in() { "$orvel" trace "$1" 2>/dev/null | grep -c -- '> card-output'; }

# ---- records that cannot be kept: said once, every call still forwarded -----
printf 'my notes\n' >"$work/notes.txt"
mkdir "$work/folder"
while IFS='|' read -r name record reason; do
    spied "$record" plain 3
    [[ $status == 0 && $(cat "$work/out") == exchanges=3 ]] ||
        fail "$name: the program saw other results ($status): $(cat "$work/out" "$work/err")"
    grep -q "^tarvex-spy: nothing is recorded: $record: .*$reason" "$work/err" ||
        fail "$name: not said: $(cat "$work/err")"
    [[ $(grep -c tarvex-spy "$work/err") == 1 ]] || fail "$name: said more than once: $(cat "$work/err")"
done <<EOF
missing folder|$work/none/x.rec|no such folder
a folder|$work/folder|is a folder
a device that takes nothing|/dev/full|No space left
a file of the system|/proc/version|
a file that is not a record|$work/notes.txt|is not a record
EOF
[[ $(cat "$work/notes.txt") == 'my notes' ]] || fail "a file that is not a record was written to"
# orvel spy refuses what it can tell before running anything.
for record in "$work/none/x.rec" "$work/folder" "$work/notes.txt"; do
    "$orvel" spy --record "$record" -- touch "$work/ran" 2>"$work/err"
    [[ $? == 2 && ! -e $work/ran ]] || fail "orvel spy --record $record ran the program"
    grep -q 'nothing was run' "$work/err" || fail "orvel spy --record $record: $(cat "$work/err")"
done
"$orvel" spy --record "$work/killed.rec" -- sh -c 'kill -9 $$' 2>"$work/err"
grep -q 'no record was written' "$work/err" || fail "a program killed before its first call: $(cat "$work/err")"

# ---- descriptors: the program closes what it did not open and reuses it -----
cd "$work"
spied "$work/daemon.rec" daemon 300
[[ $status == 0 ]] || fail "daemon: $(cat "$work/out" "$work/err")"
[[ $(cat "$work/data.txt") == $'before\nafter' ]] || fail "the program's file holds $(stat -c %s data.txt) bytes"
[[ $(commands_in "$work/daemon.rec") == 300 ]] || fail "daemon: not every exchange was recorded"
spied "$work/reuse.rec" reuse 400
[[ $status == 0 ]] || fail "the port on a reused descriptor: $(cat "$work/out" "$work/err")"
[[ $(commands_in "$work/reuse.rec") == 400 ]] || fail "the port on a reused descriptor: not every exchange was recorded"

# ---- a record on a pipe: a reader that goes away, one that never reads -------
TARVEX_SPY_FILE=/dev/stderr LD_PRELOAD=$spy timeout 30 "$host" 7 plain 100 2>&1 >/dev/null | head -c 100 >/dev/null
status=${PIPESTATUS[0]}
[[ $status == 0 ]] || fail "a pipe whose reader went away: the program ended with $status"
mkfifo "$work/fifo"
sleep 30 <>"$work/fifo" &
idle_reader=$!
TARVEX_SPY_FILE=$work/fifo LD_PRELOAD=$spy timeout 30 "$host" 7 plain 100 >"$work/out" 2>"$work/err"
status=$?
kill "$idle_reader"
[[ $status == 0 ]] || fail "a pipe nobody reads: the program ended with $status"
grep -q 'not keeping up' "$work/err" || fail "a pipe nobody reads: $(cat "$work/err")"

# ---- the file size limit ------------------------------------------------------
(ulimit -f 40 && TARVEX_SPY_FILE=$work/limited.rec LD_PRELOAD=$spy "$host" 7 plain 50 >"$work/out" 2>"$work/err")
status=$?
[[ $status == 0 ]] || fail "under a file size limit the program ended with $status"
grep -q 'file size limit' "$work/err" || fail "the file size limit: $(cat "$work/err")"

# ---- orvel itself, recorded like any other program -----------------------------
"$orvel" spy --record "$work/tool.rec" -- "$orvel" --port 7 power-on info >"$work/out" 2>"$work/err" ||
    fail "orvel under orvel spy: $(cat "$work/out" "$work/err")"
grep -q 'SW 90 00' "$work/out" || fail "orvel under the spy shows no status words: $(cat "$work/out")"
"$orvel" trace "$work/tool.rec" | grep -q -- '> power up' ||
    fail "the record of orvel holds no frames"

# ---- a full disk ----------------------------------------------------------------
# A small tmpfs in a private mount namespace: no SIGBUS, the same results, the
# records before the failure readable, and orvel itself unaffected.
if ! unshare -m true 2>/dev/null; then
    echo "unshare -m is refused here: the full disk is not tried"
    echo "PASS"
    exit 0
fi
cat >"$work/full_disk.sh" <<EOF
set -u
mkdir -p "$work/small"
mount -t tmpfs -o size=$((256 * 1024)) tmpfs "$work/small" || exit 77
head -c $((150 * 1024)) /dev/zero >"$work/small/fill"
TARVEX_SPY_FILE=$work/small/x.rec LD_PRELOAD=$spy "$host" 7 plain 60 >"$work/out" 2>"$work/err"
echo \$? >"$work/status"
cp "$work/small/x.rec" "$work/full.rec"
TMPDIR=$work/small "$orvel" --port 7 power-on credit 5 info select 3F01 balance >"$work/tool.out" 2>&1
echo \$? >"$work/tool.status"
EOF
unshare -m bash "$work/full_disk.sh"
[[ $? == 77 ]] && { echo "no tmpfs can be mounted here: the full disk is not tried"; echo PASS; exit 0; }
[[ $(cat "$work/status") == 0 && $(cat "$work/out") == exchanges=60 ]] ||
    fail "a full disk: the program ended with $(cat "$work/status"): $(cat "$work/out" "$work/err")"
grep -q '^tarvex-spy: recording stopped: .*no room' "$work/err" || fail "a full disk is not said: $(cat "$work/err")"
recorded=$(commands_in "$work/full.rec")
[[ $recorded -gt 0 && $recorded -lt 60 ]] || fail "a full disk: $recorded commands recorded before it"
[[ $(cat "$work/tool.status") == 0 ]] || fail "orvel on a full temporary folder: $(cat "$work/tool.out")"
[[ $(grep -c 'SW 90 00' "$work/tool.out") == 4 ]] || fail "orvel on a full temporary folder: $(cat "$work/tool.out")"
echo "PASS"
