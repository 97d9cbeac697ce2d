#!/bin/busybox sh
# /init of the test guest: mounts, loads the USB modules, waits for the
# devices, runs the checks, powers off (QEMU runs with -no-reboot).
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp /run
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
dmesg -n 1
for module in $(cat /modules/order); do
    insmod "/modules/$module"
done
# A console that is a module's (virtio's hvc0 on aarch64) exists only now.
if [ -f /guest/console ]; then
    console=/dev/$(cat /guest/console)
    # Its node comes a moment before it opens; a failed redirection of exec
    # would end this shell, and the guest with it.
    i=0
    while ! (: <"$console") 2>/dev/null && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    exec <"$console" >"$console" 2>&1
fi
# The USB adapter enumerates after the module loads.
for node in $(awk '{print $3}' /guest/devices); do
    i=0
    while [ ! -e "$node" ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
done
export LD_LIBRARY_PATH=/guest/lib
echo "@@guest-up $(cut -d' ' -f1 /proc/uptime)"
sh /guest/checks.sh
echo "@@guest-done"
reboot -f
