#!/usr/bin/env bash
# A plain configure (no options, a fresh build folder) as a user makes it:
# it builds the three libraries always and every other part whose
# dependencies are found, prints one status line for each part it skips, and
# changes nothing on the machine, as root too (dpkg's database is the same
# before and after, byte for byte).
#
# usage: plain_configure_test.sh CASE SOURCE_DIR CMAKE FAKE_DIR
#   bare          every optional package hidden twice over: find_package
#                 disabled, the programs' folders ignored, and a stand-in
#                 dpkg-query (FAKE_DIR) that reports the packages removed.
#                 Succeeds, skipping each optional part with its line.
#   bare_install  the same, then builds the libraries and installs them into
#                 a DESTDIR with prefix /usr: the file list is exactly the
#                 libraries, their headers, CMake and pkg-config files (and
#                 the spy, which needs nothing), under lib/<multiarch> on
#                 Debian. About a minute on two cores; .ci/run runs it.
#   debian        only dpkg says the packages are missing (find_package would
#                 find them): each line names exactly the missing packages.
#   everything    nothing hidden, on a machine with the packages of a test
#                 build: the tool and the simulator are on and are targets.
#   as_found      nothing hidden, whatever the machine has (.ci/run, before
#                 the presets install anything): each skipped part has its
#                 line with an apt-get command and its option.
set -euo pipefail
case_name=$1 source_dir=$2 cmake=$(command -v "$3") fake_dir=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-plain.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL [$case_name]: $*" >&2
    echo "---- configure output" >&2
    cat "$work/out" >&2 2>/dev/null || true
    exit 1
}

# part name in the status line | option | Debian packages it names when
# every package is missing, in order (the parts' tests are off in a plain
# configure)
parts=(
    "simulator|ORVEL_BUILD_SIM|libcli11-dev libssl-dev pkg-config"
    "tool|ORVEL_BUILD_TOOLS|libcli11-dev libssl-dev nlohmann-json3-dev pkg-config"
    "docs|ORVEL_BUILD_DOCS|doxygen"
    "reader driver|ORVEL_BUILD_PCSC|libpcsclite-dev"
    "Python package|ORVEL_BUILD_PYTHON|python3"
    "C# binding|ORVEL_BUILD_DOTNET|mono-mcs"
    "Debian package check|ORVEL_PACKAGE_DEB|dpkg-dev file"
)
all_optional="libssl-dev pkg-config libcli11-dev nlohmann-json3-dev doxygen help2man
    libpcsclite-dev python3 mono-mcs dpkg-dev file libgtest-dev libgmock-dev libbenchmark-dev"

fake_dpkg=()
hidden=()
path=$PATH
case $case_name in
bare | bare_install)
    for package in OpenSSL CLI11 nlohmann_json Doxygen PkgConfig; do
        hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
    done
    # Programs (mcs, help2man, dpkg-shlibdeps, file) are looked for on a PATH
    # that has only what a bare machine has, and not in CMake's system
    # folders; the compilers and the binary tools beside them are still
    # found. Debian's python3 is a fixed path: named missing.
    mkdir -p "$work/bin"
    for program in cc c++ as ld ar ranlib nm objcopy objdump strip readelf make uname id sh; do
        ln -s "$(command -v "$program")" "$work/bin/$program"
    done
    path=$work/bin
    hidden+=(-DCMAKE_C_COMPILER="$(command -v cc)" -DCMAKE_CXX_COMPILER="$(command -v c++)")
    hidden+=(-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DORVEL_PYTHON=/nonexistent/python3)
    fake_dpkg=(-DORVEL_DPKG_QUERY="$fake_dir/dpkg-query")
    ;;
debian)
    fake_dpkg=(-DORVEL_DPKG_QUERY="$fake_dir/dpkg-query")
    ;;
everything | as_found) ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

status=/var/lib/dpkg/status
before=$(sha256sum "$status" 2>/dev/null || echo none)
rc=0
env PATH="$path" FAKE_DPKG_REMOVED="${fake_dpkg:+$all_optional}" \
    "$cmake" -S "$source_dir" -B "$work/build" "${hidden[@]}" "${fake_dpkg[@]}" \
    >"$work/out" 2>&1 || rc=$?
after=$(sha256sum "$status" 2>/dev/null || echo none)
[[ $before == "$after" ]] || fail "a plain configure changed the installed packages"
grep -q "Installing Debian packages" "$work/out" && fail "a plain configure started apt-get"
[[ $rc == 0 ]] || fail "a plain configure failed (rc $rc)"
grep -q "^CMake Warning" "$work/out" && fail "a plain configure warned"

skipped=$(grep -c "^-- Orvel: .* skipped, missing" "$work/out" || true)
# Each skipped part says how to get it.
while IFS= read -r line; do
    [[ $line == *"apt-get install -y --no-install-recommends "*", or -DORVEL_"*"=ON to require it" ]] ||
        fail "a status line without its command: $line"
done < <(grep "^-- Orvel: .* skipped, missing" "$work/out" || true)
if [[ $case_name == everything ]]; then
    # A test build has what the simulator and the tool need; the other parts
    # depend on the preset that set up this machine.
    grep -q "simulator ON, tools ON" "$work/out" || fail "the simulator and the tool are not on"
    "$cmake" --build "$work/build" --target help >"$work/targets"
    for target in orvel orvel-sim Orvel Tarvex Ciphon; do
        grep -qx "\.\.\. $target" "$work/targets" || fail "no target $target"
    done
    echo "everything: the tool and the simulator found and on, $skipped parts skipped"
    exit 0
fi

if [[ $case_name == as_found ]]; then
    echo "as_found (uid $(id -u)): configured, $skipped parts skipped, nothing installed"
    grep "^-- Orvel: .* skipped, missing" "$work/out" || true
    exit 0
fi

# One line per skipped part: what is missing, the apt-get line for it and
# the option that would require it.
for entry in "${parts[@]}"; do
    IFS='|' read -r name option packages <<<"$entry"
    lines=$(grep -c "^-- Orvel: $name skipped, missing" "$work/out" || true)
    [[ $lines == 1 ]] || fail "$lines status lines for the $name, not one"
    line=$(grep "^-- Orvel: $name skipped, missing" "$work/out")
    [[ $line == *"apt-get install -y --no-install-recommends $packages,"* ]] ||
        fail "the $name's line does not name: apt-get install ... $packages"
    [[ $line == *"-D$option=ON"* ]] || fail "the $name's line does not name -D$option=ON"
done
[[ $skipped == "${#parts[@]}" ]] || fail "$skipped parts skipped, expected ${#parts[@]}"
grep -q "tests OFF, simulator OFF, tools OFF" "$work/out" ||
    fail "the summary does not show the tests, simulator and tool off"
echo "$case_name: configured with the libraries only, $skipped status lines, nothing installed"
[[ $case_name == bare_install ]] || exit 0

"$cmake" --build "$work/build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the libraries do not build"; }
DESTDIR=$work/stage "$cmake" --install "$work/build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

libdir=usr/lib
if [[ -f /etc/debian_version ]]; then
    libdir=usr/lib/$(cc -print-multiarch)
fi
expected=(usr/include/tarvex.h usr/include/orvel.h usr/include/ciphon.h
    usr/share/doc/orvel/LICENSE
    "$libdir"/pkgconfig/tarvex.pc "$libdir"/pkgconfig/orvel.pc
    "$libdir"/tarvex-spy/libTarvex.so.1 "$libdir"/tarvex-spy/libTarvex.so.1.0.0)
for lib in Tarvex Orvel Ciphon; do
    expected+=("$libdir/lib$lib.so" "$libdir/lib$lib.so.1" "$libdir/lib$lib.so.1.0.0")
done
for package in Tarvex Orvel; do
    expected+=("$libdir/cmake/$package/${package}Config.cmake"
        "$libdir/cmake/$package/${package}ConfigVersion.cmake"
        "$libdir/cmake/$package/${package}Targets.cmake"
        "$libdir/cmake/$package/${package}Targets-noconfig.cmake")
done
expected+=("$libdir/cmake/Orvel/CiphonTargets.cmake" "$libdir/cmake/Orvel/CiphonTargets-noconfig.cmake")
(cd "$work/stage" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
diff -u "$work/expected" "$work/installed" >"$work/diff" ||
    { cat "$work/diff" >&2; fail "the installed files are not the libraries' (- expected, + installed)"; }
pc_libdir=$(PKG_CONFIG_SYSROOT_DIR="" PKG_CONFIG_LIBDIR="$work/stage/$libdir/pkgconfig" \
    pkg-config --define-variable=prefix=/usr --variable=libdir orvel 2>/dev/null ||
    sed -n 's|^libdir=${prefix}|/usr|p' "$work/stage/$libdir/pkgconfig/orvel.pc")
[[ $pc_libdir == "/$libdir" ]] || fail "orvel.pc names libdir $pc_libdir, not /$libdir"
echo "bare_install: $(wc -l <"$work/installed") files installed under /usr, libraries in /$libdir"
