#!/usr/bin/env bash
# Configures in a clean build folder as on a machine where some of the build's
# Debian packages are missing, and checks what the configure step does about
# it. dpkg-query, dpkg, apt-get and id are stand-ins (fake_apt/), so the
# machine's packages are never touched: the stand-in dpkg-query reports the
# chosen packages as removed, dpkg and apt-get only log their calls, id shows
# root or a user without root as the case asks. No case needs real root.
#
# The simulator and the tool are named ON: a plain configure would skip them.
#
# usage: missing_packages_test.sh CASE SOURCE_DIR CMAKE FAKE_DIR
#   dry_run            ORVEL_APT_DRY_RUN=ON: names the command, installs nothing
#   root_plain         as root, not asked: stops with the command, installs nothing
#   not_root           without root: stops with one line naming the command
#   not_root_asked     without root, ORVEL_INSTALL_PACKAGES=ON: the same
#   root_asked         as root, asked: runs apt-get install for exactly the missing
#   root_stale_lists   as root, asked: a failed install is retried after apt-get update
#   root_fails         as root, asked: apt-get cannot install: stops naming the command
#   foreign_plain      a target library (name:arm64) of an architecture dpkg
#                      lacks: the one line adds it, updates, installs
#   foreign_asked      the same as root, asked: dpkg adds it, then update, install
#   foreign_known      asked, arm64 known to dpkg already: install only
# The foreign_* cases run the check alone (package_probe/), for a package a
# native configure never asks for.
set -euo pipefail

case_name=$1 source_dir=$2 cmake=$3 fake_dir=$4
removed="libcli11-dev nlohmann-json3-dev"
foreign_arch=""
project_dir=$source_dir
# A plain configure skips a part whose packages are missing; named ON, the
# part must have them, and these cases check what the configure does then.
probe=(-DORVEL_BUILD_SIM=ON -DORVEL_BUILD_TOOLS=ON)
case $case_name in
foreign_*)
    removed="libssl-dev:arm64 pkg-config"
    project_dir=$source_dir/tests/consumer/package_probe
    probe=(-DORVEL_SOURCE_DIR="$source_dir" "-DORVEL_PROBE_PACKAGES=libssl-dev:arm64;pkg-config;make")
    ;;
esac
[[ $case_name == foreign_known ]] && foreign_arch=arm64
command_line="apt-get install -y --no-install-recommends $removed"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/apt.log

fail() {
    echo "FAIL [$case_name]: $*" >&2
    echo "---- configure output" >&2
    cat "$work/out" >&2 2>/dev/null || true
    exit 1
}

# Runs a clean configure with the stand-ins; sets `rc`; output in $work/out.
configure() {
    rc=0
    env PATH="$fake_dir:$PATH" FAKE_UID="${uid:-}" \
        FAKE_DPKG_REMOVED="$removed" FAKE_DPKG_FOREIGN="$foreign_arch" FAKE_APT_LOG="$log" \
        FAKE_APT_INSTALL="${apt_install:-ok}" \
        "$cmake" -S "$project_dir" -B "$work/build" \
        -DORVEL_DPKG_QUERY="$fake_dir/dpkg-query" \
        -DORVEL_DPKG="$fake_dir/dpkg" \
        -DORVEL_APT_GET="$fake_dir/apt-get" \
        "${probe[@]}" "$@" >"$work/out" 2>&1 || rc=$?
}

apt_calls() { cat "$log" 2>/dev/null || true; }

# The output has this line as it stands, indented only.
has_line() { sed 's/^ *//' "$work/out" | grep -qxF -- "$1"; }

# Stopped before doing anything, with exactly one line that names the
# command, standing alone and as given.
stopped_with() {
    [[ $rc != 0 ]] || fail "configure went on without the packages"
    [[ -z $(apt_calls) ]] || fail "apt-get or dpkg was called: $(apt_calls)"
    mentions=$(grep -c -F "apt-get install" "$work/out" || true)
    [[ $mentions == 1 ]] || fail "expected one line naming apt-get install, found $mentions"
    has_line "$1" || fail "the error has no line of its own with: $1"
    # It stops at once, before any find_package reports on the missing ones.
    if grep -q "Could NOT find\|Could not find a package" "$work/out"; then
        fail "configure went on to find_package errors"
    fi
}

case $case_name in
dry_run)
    uid=1000 configure -DORVEL_APT_DRY_RUN=ON
    [[ $rc == 0 ]] || fail "a dry run must not stop the configure (rc $rc)"
    grep -qF -- "dry run, nothing installed): sudo $command_line" "$work/out" ||
        fail "the dry run does not name: sudo $command_line"
    [[ -z $(apt_calls) ]] || fail "the dry run called apt-get: $(apt_calls)"
    ;;
root_plain)
    uid=0 configure
    stopped_with "$command_line"
    grep -qF -- "-DORVEL_INSTALL_PACKAGES=ON" "$work/out" ||
        fail "the error does not say how to have them installed"
    ;;
not_root)
    uid=1000 configure
    stopped_with "sudo $command_line"
    ;;
not_root_asked)
    uid=1000 configure -DORVEL_INSTALL_PACKAGES=ON
    stopped_with "sudo $command_line"
    ;;
root_asked)
    uid=0 configure -DORVEL_INSTALL_PACKAGES=ON
    [[ $rc == 0 ]] || fail "configure failed after installing (rc $rc)"
    [[ $(apt_calls) == "install -y --no-install-recommends $removed" ]] ||
        fail "expected one install of exactly the missing packages, got: $(apt_calls)"
    ;;
root_stale_lists)
    uid=0 apt_install=stale configure -DORVEL_INSTALL_PACKAGES=ON
    [[ $rc == 0 ]] || fail "configure failed although the retry succeeds (rc $rc)"
    expected=$(printf '%s\n' "install -y --no-install-recommends $removed" "update -q" \
        "install -y --no-install-recommends $removed")
    [[ $(apt_calls) == "$expected" ]] ||
        fail "expected install, update, install; got: $(apt_calls)"
    ;;
root_fails)
    uid=0 apt_install=fail configure -DORVEL_INSTALL_PACKAGES=ON
    [[ $rc != 0 ]] || fail "configure went on although nothing could be installed"
    has_line "$command_line" ||
        fail "the error has no line of its own with: $command_line"
    ;;
foreign_plain)
    uid=1000 configure
    stopped_with "sudo dpkg --add-architecture arm64 && sudo apt-get update && sudo $command_line"
    ;;
foreign_asked)
    uid=0 configure -DORVEL_INSTALL_PACKAGES=ON
    [[ $rc == 0 ]] || fail "configure failed after installing (rc $rc)"
    expected=$(printf '%s\n' "dpkg --add-architecture arm64" "update -q" \
        "install -y --no-install-recommends $removed")
    [[ $(apt_calls) == "$expected" ]] ||
        fail "expected add-architecture, update, install; got: $(apt_calls)"
    ;;
foreign_known)
    uid=0 configure -DORVEL_INSTALL_PACKAGES=ON
    [[ $rc == 0 ]] || fail "configure failed after installing (rc $rc)"
    [[ $(apt_calls) == "install -y --no-install-recommends $removed" ]] ||
        fail "expected one install of exactly the missing packages, got: $(apt_calls)"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "$case_name: ok"
