#!/usr/bin/env bash
# cmake --install into a temporary prefix: the driver lands under
# lib/pcsc/drivers/serial, loads from there with its run path alone (as
# pcscd's dlopen loads it) and finds the prefix's libraries, and the example
# entry names it.
#
# usage: installed_driver_test.sh BUILD_DIR CMAKE PYTHON   (exit 77: skipped)
set -euo pipefail
build_dir=$1 cmake=$2 python=$3

if [[ ${ORVEL_PCSC_SANITIZED:-0} != 0 ]]; then
    echo "SKIP: the driver is built with sanitizers; a plain process cannot load it"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/gcr400-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$work/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
driver=$(find "$prefix" -path '*/pcsc/drivers/serial/libgcr400_ifd.so' -print -quit)
[[ -n $driver ]] || fail "no lib/pcsc/drivers/serial/libgcr400_ifd.so under the prefix"
conf=$prefix/etc/reader.conf.d/gcr400
[[ -f $conf ]] || fail "no example entry $conf"
grep -q "^#LIBPATH *$driver\$" "$conf" || fail "$conf does not name $driver"
if grep -v '^#' "$conf" | grep -q '[^[:space:]]'; then
    fail "$conf has lines that are not comments: pcscd would take them"
fi

# Resolved from the prefix, never from the build tree.
resolved=$(env -u LD_LIBRARY_PATH ldd "$driver")
for lib in Orvel Tarvex Ciphon; do
    grep -q "lib$lib.so.1 => $prefix/" <<<"$resolved" ||
        fail "the installed driver does not take lib$lib from the prefix: $resolved"
done
grep -q "$build_dir" <<<"$resolved" && fail "the installed driver reaches into the build tree: $resolved"
env -u LD_LIBRARY_PATH "$python" -c '
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
for name in ("IFDHCreateChannelByName", "IFDHTransmitToICC", "IFDHICCPresence"):
    getattr(lib, name)
' "$driver" || fail "the installed driver does not load"
echo "installed driver $driver loads with the prefix's libraries"
