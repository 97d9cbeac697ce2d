#!/bin/sh
# Runs inside the test guest (busybox sh): every check on every device the
# guest was given, each between markers the host splits the console by:
#
#   @@begin <driver>.<check>
#   ...its output...
#   @@end <driver>.<check> <exit status>
#
# /guest/devices lists the devices, one a line: `<driver> <COM number>
# <node> answering|unplug|silent <driver in sysfs>`, the answering ones
# wired to orvel-sim on the host (`unplug`: one the host also unplugs and
# plugs in again when asked) (the sysfs name of a UART's driver is that of the
# bus that found it: `serial` for a PnP 16550). The simulated card is
# orvel-sim's default one.
set -u
PATH=/guest/bin:/bin:/sbin
GTEST_COLOR=no
export PATH GTEST_COLOR

run_check() {
    name=$1
    shift
    echo "@@begin $name"
    "$@" 2>&1
    status=$?
    # On a line of its own, whatever the output ended with.
    echo
    echo "@@end $name $status"
}

# A fact of the output, or the check fails naming what was missing.
expect() {
    if ! grep -q -e "$1" /tmp/out; then
        echo "expected in the output: $1"
        return 1
    fi
}

# The demo's session through the tool's commands, one call per group (each
# call opens and closes the port), against orvel-sim's default card. What
# the card holds is checked, not only the result codes.
demo() {
    o="orvel --port $1 --baud $2"
    keys="--key-a 0102030405060708 --key-b 1112131415161718"
    mac_keys="--key-a 2122232425262728 --key-b 3132333435363738"
    $o power-on info select 3F01 auth $keys >/tmp/out 2>&1 || { cat /tmp/out; return 1; }
    cat /tmp/out
    expect "serial=1032547698BADCFE" || return 1
    $o power-on info --p2 A4 select 0004 update-binary 48454C4C4F203132 read-binary --le 8 >/tmp/out 2>&1 ||
        { cat /tmp/out; return 1; }
    cat /tmp/out
    expect "info=5152535455565758595A5B5C5D" || return 1
    expect "data=48454C4C4F203132" || return 1
    $o power-on select 0004 update-binary 4D41432044415441 --p2 10 --mac $mac_keys read-binary --p2 10 --le 8 \
        >/tmp/out 2>&1 || { cat /tmp/out; return 1; }
    cat /tmp/out
    expect "the card's response MAC matched" || return 1
    expect "data=4D41432044415441" || return 1
    $o power-on balance credit 500 debit 125 >/tmp/out 2>&1 || { cat /tmp/out; return 1; }
    cat /tmp/out
    before=$(sed -n 's/.*balance=[0-9A-F]* (\([0-9]*\)).*/\1/p' /tmp/out | head -n 1)
    $o power-on balance power-off >/tmp/out 2>&1 || { cat /tmp/out; return 1; }
    cat /tmp/out
    expect "balance=[0-9A-F]* ($((before + 375)))" || return 1
    $o system-key --master 0F1E2D3C4B5A6978 >/tmp/out 2>&1 || { cat /tmp/out; return 1; }
    cat /tmp/out
    expect "systemKey=78A484F3184F517C" || return 1
}

# `orvel ports` on the guest's sysfs: the device, its driver, its COM number
# and, for a USB adapter, its ids and latency timer.
ports() {
    orvel ports || return 1
    orvel ports --json >/tmp/out 2>&1 || { cat /tmp/out; return 1; }
    cat /tmp/out
    expect "\"device\":\"$2\",\"driver\":\"$4\"" || return 1
    expect "\"com\":$3," || return 1
    if [ "$1" = ftdi_sio ]; then
        # The ids QEMU's adapter carries, and its timer as the driver reads it.
        expect '"vendor_id":"0403"' || return 1
        expect '"latency_timer_ms":[0-9]' || return 1
    fi
}

# `orvel probe` on one port: a reader found where the simulator answers, none
# on a silent line.
probe() {
    orvel probe --ports "$1" >/tmp/out 2>&1
    status=$?
    cat /tmp/out
    if [ "$2" = answering ]; then
        [ $status -eq 0 ] && expect "a reader answered and powered the card up"
    else
        [ $status -eq 1 ] && expect "no reader answered"
    fi
}

# pcscd with the project's reader driver on the device: pcsc_scan lists the
# reader and the simulated card's ATR. pcscd runs in the foreground with a
# configuration folder of its own and is stopped afterwards, so that the
# device is free again.
pcsc() {
    if [ ! -x /guest/bin/pcscd ] || [ ! -f /guest/lib/libgcr400_ifd.so ]; then
        echo "SKIP: no pcscd, pcsc_scan or reader driver was given to the guest (pcscd not installed on the host?)"
        return 77
    fi
    mkdir -p /run/pcscd /tmp/pcsc-conf
    cat >/tmp/pcsc-conf/gcr400 <<CONF
FRIENDLYNAME "GCR400 guest reader"
DEVICENAME $1:9600-8N1-1000ms
LIBPATH /guest/lib/libgcr400_ifd.so
CONF
    pcscd --foreground --debug -c /tmp/pcsc-conf >/tmp/pcscd.log 2>&1 &
    pcscd_pid=$!
    i=0
    while [ ! -S /run/pcscd/pcscd.comm ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    HOME=/tmp pcsc_scan -n -t 3 >/tmp/out 2>&1
    kill "$pcscd_pid"
    wait "$pcscd_pid"
    cat /tmp/out
    if ! expect "GCR400 guest reader" || ! expect "ATR: 3B 04 53 49 4D 31"; then
        echo "--- pcscd's log"
        tail -n 40 /tmp/pcscd.log
        return 1
    fi
}

# The serial layer's checks (tarvex_guest_checks, GoogleTest) of one suite.
serial() {
    ORVEL_GUEST_PORT=$1 ORVEL_GUEST_DRIVER=$2 tarvex_guest_checks --gtest_filter="$3"
}

while read -r driver com node kind sysfs_driver; do
    eval "TARVEX_COM$com=$node"
    export "TARVEX_COM$com"
done </guest/devices

while read -r driver com node kind sysfs_driver; do
    if [ "$kind" = silent ]; then
        run_check "$driver.probe_silent" probe "$com" silent
        continue
    fi
    run_check "$driver.ports" ports "$driver" "$node" "$com" "$sysfs_driver"
    run_check "$driver.probe" probe "$com" answering
    run_check "$driver.demo_9600" demo "$com" 9600
    run_check "$driver.demo_115200" demo "$com" 115200
    run_check "$driver.read_budget" serial "$com" "$driver" 'Table/ReadBudget.*'
    run_check "$driver.queues" serial "$com" "$driver" 'RealTty.Queues*'
    run_check "$driver.rx_event" serial "$com" "$driver" 'RealTty.WaitRxEvent*'
    run_check "$driver.exclusive_open" serial "$com" "$driver" 'RealTty.ASecondOpen*'
    run_check "$driver.line_settings" serial "$com" "$driver" 'Table/LineSettings.*'
    run_check "$driver.refused_settings" serial "$com" "$driver" 'Table/RefusedSettings.*'
    run_check "$driver.low_latency" serial "$com" "$driver" 'Table/LowLatency.*'
    if [ "$kind" = unplug ]; then
        run_check "$driver.pcscd" pcsc "$node"
        export ORVEL_GUEST_UNPLUG=1
        run_check "$driver.unplug_command" serial "$com" "$driver" 'Table/Unplug.*/CardCommandInFlight'
        run_check "$driver.unplug_read" serial "$com" "$driver" 'Table/Unplug.*/BareReadWithALongTimeout'
        unset ORVEL_GUEST_UNPLUG
    fi
done </guest/devices
