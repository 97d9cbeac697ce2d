#!/usr/bin/env bash
# Boots the test guest once and leaves one result per check: the kernel
# from Debian (guest_kernel.sh, cached), an initramfs of busybox, the USB
# modules and the project's programs with their libraries, and the guest's
# serial devices wired to orvel-sim on the host. The guest runs
# guest_checks.sh; its console is split into <results>/<check>.log and
# <check>.status. The USB adapter reaches its simulator through a socket
# that socat feeds: when the guest asks (`@@host unplug` / `@@host replug`
# on its console), socat is stopped, which makes QEMU detach the adapter,
# and started again, which plugs it back in (QEMU reconnects every second).
#
#   run_guest.sh <arch> <cache-dir> <results-dir> <orvel> <orvel-sim> <tarvex_guest_checks> [<lib-dir>...]
#
# orvel and tarvex_guest_checks are built for the guest's architecture; for
# a foreign one, the libraries they load are looked up in the lib-dirs. On
# x86_64, with ORVEL_GUEST_PCSC_DRIVER naming the built reader driver, the
# host's pcscd and pcsc_scan go into the guest too, to run the driver on
# the USB adapter.
#
# Exit 0 when the guest ran its checks (each check's own result is in its
# files), 77 with <results>/skipped saying why when it cannot run here, 1
# when the guest did not come up or did not finish.
set -euo pipefail
arch=$1 cache=$2 results=$3 orvel=$4 sim=$5 checks=$6
shift 6
lib_dirs=("$@")
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$results"
mkdir -p "$results"
work=$results/work
mkdir -p "$work"
skip() {
    echo "$*" >"$results/skipped"
    echo "guest $arch skipped: $*" >&2
    exit 77
}

case $arch in
    x86_64) qemu=qemu-system-x86_64 ;;
    aarch64) qemu=qemu-system-aarch64 ;;
esac
for tool in "$qemu" busybox cpio depmod python3 socat readelf; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (configure with -DORVEL_BUILD_GUEST=ON as root to have it installed)"
done
for program in "$orvel" "$checks"; do
    [[ -x $program ]] || skip "$program is not built (for aarch64: cmake --workflow --preset linux-aarch64)"
done
"$here/guest_kernel.sh" "$arch" "$cache" 2>"$work/kernel.log" || {
    status=$?
    [[ $status -eq 77 ]] && skip "$(cat "$work/kernel.log")"
    cat "$work/kernel.log" >&2
    exit 1
}
kernel_dir=$cache/$arch

# ---- the initramfs ----
root=$work/root
mkdir -p "$root"/{bin,guest/bin,guest/lib,modules}
if [[ -f $kernel_dir/busybox ]]; then
    cp "$kernel_dir/busybox" "$root/bin/busybox"
else
    cp "$(command -v busybox)" "$root/bin/busybox"
fi
cp "$kernel_dir"/modules/* "$root/modules/"
cp "$here/guest_init.sh" "$root/init"
cp "$here/guest_checks.sh" "$root/guest/checks.sh"
chmod +x "$root/init"

# The libraries a program needs, found in the lib-dirs by their NEEDED
# entries (a foreign program cannot be asked with ldd), one path a line.
foreign_libraries() {
    local queue=("$1") seen=" " file name dir found
    while ((${#queue[@]})); do
        file=${queue[0]}
        queue=("${queue[@]:1}")
        for name in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            [[ $seen == *" $name "* ]] && continue
            seen+="$name "
            found=""
            for dir in "${lib_dirs[@]}"; do
                if [[ -e $dir/$name ]]; then
                    found=$dir/$name
                    break
                fi
            done
            [[ -n $found ]] || { echo "no $name for $file in ${lib_dirs[*]}" >&2; return 1; }
            echo "$found"
            queue+=("$found")
        done
    done
}
programs=("$orvel" "$checks")
if [[ $arch == x86_64 && -n ${ORVEL_GUEST_PCSC_DRIVER:-} ]] && command -v pcscd >/dev/null &&
    command -v pcsc_scan >/dev/null; then
    programs+=("$(command -v pcscd)" "$(command -v pcsc_scan)" "$ORVEL_GUEST_PCSC_DRIVER")
fi
for program in "${programs[@]}"; do
    case $program in
        *.so) cp "$program" "$root/guest/lib/" ;;
        *) cp "$program" "$root/guest/bin/" ;;
    esac
    if ((${#lib_dirs[@]})); then
        foreign_libraries "$program" | while read -r lib; do cp -L "$lib" "$root/guest/lib/"; done
        interpreter=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
        for dir in "${lib_dirs[@]}"; do
            if [[ -e $dir/$(basename "$interpreter") ]]; then
                mkdir -p "$root$(dirname "$interpreter")"
                cp -L "$dir/$(basename "$interpreter")" "$root$interpreter"
                break
            fi
        done
    else
        # Every library the program loads, and the loader at the path it names.
        ldd "$program" | awk '/=> \// {print $3} /^\t\// {print $1}' | while read -r lib; do
            case $lib in
                */ld-linux*) mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib" ;;
                *) cp -L "$lib" "$root/guest/lib/" ;;
            esac
        done
    fi
done

# ---- the simulators on the host ----
pids=()
link_pid=""
cleanup() {
    local pid i
    for pid in "${pids[@]}" $link_pid; do kill "$pid" 2>/dev/null || true; done
    # A process that has not taken the signal yet is not waited for forever.
    local alive
    for i in $(seq 40); do
        alive=false
        for pid in "${pids[@]}" $link_pid; do
            kill -0 "$pid" 2>/dev/null && alive=true
        done
        $alive || break
        sleep 0.05
    done
    for pid in "${pids[@]}" $link_pid; do kill -KILL "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
# Starts orvel-sim paced at 9600 baud (QEMU does not pace the line), with
# any further options; sets $pty to its pseudo-terminal.
start_sim() {
    local out=$work/sim-$1.out
    shift
    : >"$out"
    "$sim" --port 7 --baud 9600 --trace "$@" >>"$out" 2>&1 &
    pids+=($!)
    local i
    for i in $(seq 100); do
        pty=$(sed -n 's/^TARVEX_COM7=//p' "$out")
        [[ -n $pty ]] && return 0
        sleep 0.05
    done
    echo "orvel-sim did not start: $(cat "$out")" >&2
    exit 1
}

# The USB adapter's cable: socat between QEMU's socket and the simulator.
link=$work/usb.sock
plug_in() {
    socat "UNIX-LISTEN:$link,unlink-early" "$usb,raw,echo=0" 2>>"$work/socat.log" &
    link_pid=$!
    local i
    for i in $(seq 100); do
        [[ -S $link ]] && return 0
        sleep 0.05
    done
}
unplug() {
    kill "$link_pid" 2>/dev/null || true
    wait "$link_pid" 2>/dev/null || true
    link_pid=""
}
# Serves the guest's requests on its console, in order, while QEMU runs.
serve_guest() {
    local served=0 requests=() request
    while kill -0 "$1" 2>/dev/null; do
        if [[ ! -f $results/console.log ]]; then
            sleep 0.05
            continue
        fi
        mapfile -t requests < <(tr -d '\r' <"$results/console.log" 2>/dev/null | grep -a '^@@host ')
        while ((served < ${#requests[@]})); do
            request=${requests[served]}
            served=$((served + 1))
            echo "$(date +%T.%N) $request" >>"$work/host-requests.log"
            case $request in
                "@@host unplug") unplug ;;
                "@@host replug") plug_in ;;
            esac
        done
        sleep 0.05
    done
}

args=(-nodefaults -no-reboot -display none -m 256 -smp 1 -accel tcg)
case $arch in
    x86_64)
        start_sim uart
        uart=$pty
        # The adapter's simulator leaves VERIFY unanswered: the command the
        # unplug check keeps in flight.
        start_sim usb --fault 'no-reply@ins=20,times=1000'
        usb=$pty
        plug_in
        cat >"$root/guest/devices" <<DEVICES
serial8250 2 /dev/ttyS1 answering serial
ftdi_sio 3 /dev/ttyUSB0 unplug ftdi_sio
serial8250 4 /dev/ttyS2 silent serial
DEVICES
        args+=(-M pc -kernel "$kernel_dir/kernel"
            -chardev "file,id=console,path=$results/console.log" -serial chardev:console
            -chardev "serial,id=uart,path=$uart" -device isa-serial,chardev=uart,index=1
            -chardev null,id=silent -device isa-serial,chardev=silent,index=2
            -device qemu-xhci,id=xhci
            -chardev "socket,id=usb,path=$link,reconnect=1" -device usb-serial,bus=xhci.0,chardev=usb
            -append "console=ttyS0 quiet loglevel=1 panic=-1")
        ;;
    aarch64)
        start_sim uart
        uart=$pty
        start_sim usb --fault 'no-reply@ins=20,times=1000'
        usb=$pty
        plug_in
        # The console on virtio (hvc0) leaves the board's PL011 to the reader.
        echo hvc0 >"$root/guest/console"
        cat >"$root/guest/devices" <<DEVICES
pl011 2 /dev/ttyAMA0 answering uart-pl011
ftdi_sio 3 /dev/ttyUSB0 unplug ftdi_sio
DEVICES
        args+=(-M virt -cpu cortex-a57 -kernel "$kernel_dir/kernel"
            -device virtio-serial-device
            -chardev "file,id=console,path=$results/console.log" -device virtconsole,chardev=console
            -chardev "serial,id=uart,path=$uart" -serial chardev:uart
            -device qemu-xhci,id=xhci
            -chardev "socket,id=usb,path=$link,reconnect=1" -device usb-serial,bus=xhci.0,chardev=usb
            -append "console=hvc0 quiet loglevel=1 panic=-1")
        ;;
esac
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
args+=(-initrd "$work/initramfs.gz")

start=$SECONDS
timeout 600 "$qemu" "${args[@]}" >"$work/qemu.out" 2>&1 &
qemu_pid=$!
serve_guest "$qemu_pid"
wait "$qemu_pid" || true
echo "guest $arch ran for $((SECONDS - start)) s" >&2
grep -q '@@guest-up' "$results/console.log" 2>/dev/null || {
    echo "the guest did not come up:" >&2
    cat "$work/qemu.out" "$results/console.log" >&2 2>/dev/null
    exit 1
}

# ---- one log and one status per check ----
tr -d '\r' <"$results/console.log" | awk -v dir="$results" '
    /^@@begin / { name = $2; file = dir "/" name ".log"; printf "" > file; next }
    /^@@end / { print $3 > (dir "/" $2 ".status"); close(dir "/" $2 ".log"); name = ""; next }
    name != "" { print >> file }
'
grep -q '@@guest-done' "$results/console.log" || {
    echo "the guest did not finish its checks" >&2
    exit 1
}
