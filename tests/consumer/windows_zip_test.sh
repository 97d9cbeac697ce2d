#!/usr/bin/env bash
# Makes the Windows zip of a MinGW build with cpack, unpacks it outside the
# tree and builds two applications against the unpacked copy only:
#   - C, with one compiler command (headers and import libraries);
#   - C++, a CMake project with find_package(Orvel) (Orvel_DIR pointing into
#     the zip) and the Orvel::Orvel target.
# With a Wine runner both then run, the zip's DLLs beside them, against the
# native simulator on a pseudo-terminal mapped as the Wine prefix's COM port,
# and must read the card's serial number; so must the zip's orvel.exe, run
# plainly and with the zip's spy installed beside it.
#
# usage: windows_zip_test.sh BUILD_DIR SOURCE_DIR CMAKE CPACK CC TOOLCHAIN
#          ARCH VERSION [WINE_RUNNER WINE_PREFIX NATIVE_SIM]
# Exit 77 (skipped) only for the run when the native simulator is not built;
# everything before it still has to pass.
set -euo pipefail

build_dir=$1 source_dir=$2 cmake=$3 cpack=$4 cc=$5 toolchain=$6 arch=$7 version=$8
wine_runner=${9:-} wine_prefix=${10:-} native_sim=${11:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-zip.XXXXXX")
fail() {
    echo "FAIL: $*" >&2
    echo "work folder kept for inspection: $work" >&2
    exit 1
}
trap 'rc=$?; [[ $rc == 0 || $rc == 77 ]] && rm -rf "$work"; exit $rc' EXIT

# ---- The zip -----------------------------------------------------------------

name=orvel-$version-windows-$arch
(cd "$build_dir" && "$cpack" -G ZIP -B "$work/packages") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G ZIP failed"; }
zip=$work/packages/$name.zip
[[ -f $zip ]] || fail "cpack made no $name.zip: $(ls "$work/packages")"
(cd "$work" && unzip -q "$zip") || fail "$name.zip does not unpack"
root=$work/$name
[[ -d $root ]] || fail "$name.zip has no top folder $name/"

for file in bin/Tarvex.dll bin/Orvel.dll bin/Ciphon.dll bin/orvel.exe \
    lib/libTarvex.dll.a lib/libOrvel.dll.a lib/libCiphon.dll.a \
    include/tarvex.h include/orvel.h include/ciphon.h share/orvel/dotnet/Orvel.cs share/orvel/dotnet/NativeMethods.cs \
    lib/cmake/Tarvex/TarvexConfig.cmake lib/cmake/Tarvex/TarvexConfigVersion.cmake \
    lib/cmake/Orvel/OrvelConfig.cmake lib/cmake/Orvel/OrvelConfigVersion.cmake \
    share/doc/orvel/LICENSE bin/tarvex-spy/Tarvex.dll; do
    [[ -f $root/$file ]] || fail "$name.zip has no $file"
done
# The spy is its own image, with its own debug file.
cmp -s "$root/bin/Tarvex.dll" "$root/bin/tarvex-spy/Tarvex.dll" && fail "$name.zip's spy is the real Tarvex.dll"
[[ -f $root/bin/tarvex-spy/.debug/Tarvex.dll.debug ]] || fail "$name.zip has no debug file of the spy"
# Nothing of the build's tests, and no program but the tool.
extra=$(cd "$root" && find . \( -name '*.exe' -o -name '*test*' \) ! -path ./bin/orvel.exe | sort)
[[ -z $extra ]] || fail "$name.zip carries more than the libraries and orvel.exe: $extra"

# ---- C: one compiler command -------------------------------------------------

mkdir "$work/c"
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror "$source_dir/tests/consumer/read_serial.c" \
    -I"$root/include" "$root/lib/libOrvel.dll.a" "$root/lib/libTarvex.dll.a" \
    -o "$work/c/read_serial_c.exe" >"$work/c.log" 2>&1 ||
    { cat "$work/c.log" >&2; fail "the C program does not build against the zip"; }

# ---- C++: find_package(Orvel) ------------------------------------------------

cp -r "$source_dir/tests/consumer/cxx" "$work/cxx-src"
"$cmake" -S "$work/cxx-src" -B "$work/cxx-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DOrvel_DIR="$root/lib/cmake/Orvel" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -DORVEL_EXPECTED_VERSION="$version" >"$work/cxx-configure.log" 2>&1 ||
    { cat "$work/cxx-configure.log" >&2; fail "find_package(Orvel) project does not configure against the zip"; }
for package in Orvel Tarvex; do
    dir=$(sed -n "s/^-- ${package}_DIR=//p" "$work/cxx-configure.log")
    [[ $dir == "$root"/* ]] || fail "$package found in '$dir', not in the zip at $root"
done
"$cmake" --build "$work/cxx-build" >"$work/cxx-build.log" 2>&1 ||
    { cat "$work/cxx-build.log" >&2; fail "find_package(Orvel) project does not build against the zip"; }

# An application ships the DLLs beside its program.
for dir in "$work/c" "$work/cxx-build"; do cp "$root"/bin/*.dll "$dir/"; done

# ---- Both under Wine, against the simulator ----------------------------------

if [[ -z $wine_runner ]]; then
    echo "$name.zip: unpacked, both programs built (no loader here to run them)"
    exit 0
fi
if [[ ! -x $native_sim ]]; then
    echo "SKIP: no native simulator at $native_sim: the programs were built but not run" >&2
    exit 77
fi
card_serial=5A17C0DE00FF1234
port=43
for program in "$work/c/read_serial_c.exe" "$work/cxx-build/read_serial_cxx.exe"; do
    out=$(timeout 120 bash "$source_dir/tests/windows/line_driver.sh" --wine-prefix "$wine_prefix" \
        --peer "$native_sim" --port "$port" --serial "$card_serial" \
        --run "$wine_runner" "$wine_prefix" "$program" 2>"$work/run.err") ||
        { cat "$work/run.err" >&2; fail "$(basename "$program") failed under Wine against orvel-sim"; }
    [[ $out == "$card_serial" ]] ||
        fail "$(basename "$program") read serial '$out', the card's is $card_serial"
    port=$((port + 1))
done
# The tool as shipped, beside the DLLs of the zip.
out=$(timeout 120 bash "$source_dir/tests/windows/line_driver.sh" --wine-prefix "$wine_prefix" \
    --peer "$native_sim" --port "$port" --serial "$card_serial" \
    --run "$wine_runner" "$wine_prefix" "$root/bin/orvel.exe" --port "$port" power-on info 2>"$work/run.err") ||
    { cat "$work/run.err" >&2; echo "$out" >&2; fail "orvel.exe --port $port power-on info failed under Wine"; }
[[ $out == *"serial=$card_serial"* ]] || fail "orvel.exe printed no serial $card_serial: $out"
# The same under the zip's spy, installed as docs/spy-and-traces.md says: the spy as
# Tarvex.dll beside the program, the real one as Tarvex-real.dll (port 51:
# the ports from 21 to 50, and 53, 61, 62 and 188, belong to windows.* tests
# that share the Wine prefix).
port=51
spied=$work/spied
mkdir "$spied"
cp "$root/bin/orvel.exe" "$root/bin/Orvel.dll" "$root/bin/Ciphon.dll" "$spied/"
cp "$root/bin/tarvex-spy/Tarvex.dll" "$spied/Tarvex.dll"
cp "$root/bin/Tarvex.dll" "$spied/Tarvex-real.dll"
out=$(TARVEX_SPY_FILE="Z:${work//\//\\}\\spied.rec" timeout 120 bash "$source_dir/tests/windows/line_driver.sh" \
    --wine-prefix "$wine_prefix" --peer "$native_sim" --port "$port" --serial "$card_serial" \
    --run "$wine_runner" "$wine_prefix" "$spied/orvel.exe" --port "$port" power-on info 2>"$work/run.err") ||
    { cat "$work/run.err" >&2; echo "$out" >&2; fail "orvel.exe under the zip's spy failed under Wine"; }
[[ $out == *"serial=$card_serial"* ]] || fail "orvel.exe under the zip's spy printed no serial $card_serial: $out"
[[ $(head -c 8 "$work/spied.rec" 2>/dev/null) == TVXSPYRC ]] || fail "the zip's spy wrote no record"
echo "$name.zip: both programs, built against the unpacked zip, and its orvel.exe (plainly and under its spy) read the card's serial $card_serial under Wine"
