#!/usr/bin/env bash
# Fetches the Debian kernel of a guest architecture and prepares it in a
# cache folder, once: the package is downloaded (never installed), unpacked,
# its module tree indexed with depmod, and the kernel made bootable fast (on
# x86_64 the uncompressed vmlinux, booted through PVH, so that TCG does not
# spend seconds on the decompression).
#
#   guest_kernel.sh <arch> <cache-dir>      arch: x86_64 or aarch64
#
# Leaves <cache-dir>/<arch>/kernel, release (the kernel's release name) and
# modules/: the modules the guest loads (USB host, usbserial, ftdi_sio and,
# on aarch64, the virtio console) with `order`, the insmod order depmod gives;
# on aarch64 also busybox, from busybox-static:arm64 (a foreign build of it
# cannot be installed beside the host's). Exit 77 with the reason on stderr
# when the kernel cannot be had (no network to the mirror, no apt-get).
set -euo pipefail
arch=$1 cache=$2
skip() { echo "guest kernel for $arch: $*" >&2; exit 77; }

case $arch in
    x86_64) deb_arch=amd64 wanted="xhci-pci ftdi_sio" ;;
    aarch64) deb_arch=arm64 wanted="xhci-pci ftdi_sio virtio_console virtio_mmio" ;;
    *) echo "unknown guest architecture $arch" >&2; exit 2 ;;
esac
meta=linux-image-$deb_arch
dir=$cache/$arch
mkdir -p "$dir"
command -v apt-cache >/dev/null && command -v apt-get >/dev/null || skip "no apt-get on this machine"

# The kernel package the metapackage stands for names the cache entry.
package=$(apt-cache depends "$meta:$deb_arch" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[[ -n $package ]] || skip "apt knows no $meta (run apt-get update; for arm64 add the architecture: dpkg --add-architecture arm64)"
package=${package%%:*}
# The entry is remade when the package or this script changes.
stamp="$package $(sha256sum "$0" | cut -c1-16)"
if [[ -f $dir/ready && $(cat "$dir/ready") == "$stamp" ]]; then
    exit 0
fi

work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "$package:$deb_arch" >download.log 2>&1) ||
    skip "apt-get download $package:$deb_arch failed: $(tail -1 "$work/download.log")"
dpkg -x "$work"/*.deb "$work/root"
release=$(ls "$work/root/lib/modules")
depmod -b "$work/root" "$release"

case $arch in
    x86_64)
        # The bzImage carries the kernel as one xz stream.
        python3 - "$work/root/boot/vmlinuz-$release" "$work/kernel" <<'PY'
import lzma, sys
data = open(sys.argv[1], "rb").read()
start = data.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("no xz stream in " + sys.argv[1])
open(sys.argv[2], "wb").write(lzma.LZMADecompressor().decompress(data[start:]))
PY
        ;;
    aarch64)
        # QEMU's arm loader takes the gzip-compressed Image as it is.
        cp "$work/root/boot/vmlinuz-$release" "$work/kernel"
        ;;
esac

# Only the modules the guest loads, in the order their dependencies need.
mkdir "$work/modules"
for module in $wanted; do
    modprobe -d "$work/root" -S "$release" --show-depends "$module" | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | while read -r path; do
    cp "$path" "$work/modules/"
    basename "$path" >>"$work/modules/order"
done
[[ -s $work/modules/order ]] || skip "no modules found for $wanted in $package"
if [[ $arch != x86_64 ]]; then
    (cd "$work" && apt-get download -q "busybox-static:$deb_arch" >busybox.log 2>&1) ||
        skip "apt-get download busybox-static:$deb_arch failed: $(tail -1 "$work/busybox.log")"
    dpkg -x "$work"/busybox-static_*.deb "$work/busybox-root"
    cp "$work/busybox-root/bin/busybox" "$dir/busybox"
fi

rm -rf "$dir/modules" "$dir/kernel"
mv "$work/modules" "$dir/modules"
mv "$work/kernel" "$dir/kernel"
echo "$release" >"$dir/release"
echo "$stamp" >"$dir/ready"
