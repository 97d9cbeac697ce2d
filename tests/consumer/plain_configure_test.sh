#!/usr/bin/env bash
# A plain configure (no options, a fresh build folder) changes nothing on the
# machine, as root too: it either succeeds, because every package it needs is
# there, or stops with exactly one line naming the apt-get install command.
# dpkg's database must be the same before and after, byte for byte.
#
# usage: plain_configure_test.sh SOURCE_DIR [CMAKE]
set -euo pipefail
source_dir=$1 cmake=${2:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-plain.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

status=/var/lib/dpkg/status
before=$(sha256sum "$status" 2>/dev/null || echo none)
rc=0
"$cmake" -S "$source_dir" -B "$work/build" >"$work/out" 2>&1 || rc=$?
after=$(sha256sum "$status" 2>/dev/null || echo none)
[[ $before == "$after" ]] || fail "a plain configure changed the installed packages"
if grep -q "Installing Debian packages" "$work/out"; then
    fail "a plain configure started apt-get: $(grep -m1 'Installing Debian packages' "$work/out")"
fi

if [[ $rc == 0 ]]; then
    echo "plain configure (uid $(id -u)): every package present, nothing installed"
    exit 0
fi
mentions=$(grep -c -F "apt-get install" "$work/out" || true)
if [[ $mentions != 1 ]]; then
    cat "$work/out" >&2
    fail "the failed plain configure names apt-get install $mentions times, not once"
fi
echo "plain configure (uid $(id -u)): stopped with, and installed nothing:"
grep -F "apt-get install" "$work/out"
