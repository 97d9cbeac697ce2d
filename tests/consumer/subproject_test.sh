#!/usr/bin/env bash
# Builds tests/consumer/subproject, a parent project that takes the tree in
# with FetchContent, with every optional package hidden from CMake, then runs
# the program it links against Orvel::Orvel.
#
# usage: subproject_test.sh SOURCE_DIR CMAKE CC CXX
set -euo pipefail
source_dir=$1 cmake=$2 cc=$3 cxx=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-subproject.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

hidden=()
for package in OpenSSL GTest benchmark CLI11 nlohmann_json Doxygen PkgConfig; do
    hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
done
"$cmake" -S "$source_dir/tests/consumer/subproject" -B "$work/build" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DORVEL_SOURCE_DIR="$source_dir" "${hidden[@]}" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the parent project does not configure"; }
if grep -q "apt-get\|Missing Debian packages" "$work/configure.log"; then
    fail "the subproject asked for Debian packages: $(grep -m1 'apt-get\|Missing' "$work/configure.log")"
fi
"$cmake" --build "$work/build" -j2 >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the parent project does not build"; }

program=$(find "$work/build" -name read_serial_c -type f -perm -u+x -print -quit)
[[ -n $program ]] || fail "read_serial_c was not built"
rc=0
"$program" >/dev/null 2>"$work/run.err" || rc=$?
# Without arguments it prints its usage and exits 2: it loaded and ran.
[[ $rc == 2 ]] || { cat "$work/run.err" >&2; fail "read_serial_c exited $rc, expected its usage (2)"; }
echo "the tree as a subproject: libraries only, no package asked for, program runs"
