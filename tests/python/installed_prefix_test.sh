#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the Python suite with
# the package and the libraries found only there: no ORVEL_LIBRARY_DIR, no
# source tree on the path. Then runs the example script (python/examples/read_card.py).
# The suite includes test_replay.py: the orvel_replay fixture, loaded by the
# package's entry point, replays records made by the prefix's orvel spy
# through the prefix's orvel-sim.
#
# usage: installed_prefix_test.sh CMAKE BUILD_DIR PYTHON TESTS_DIR
set -euo pipefail

cmake=$1 build_dir=$2 python=$3 tests_dir=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-python.XXXXXX")
prefix=$work/prefix
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
site=$prefix/lib/python$version/site-packages
[[ -f $site/orvel/__init__.py ]] || { echo "FAIL: the package is not in $site" >&2; exit 1; }

export PYTHONPATH=$site
export ORVEL_TEST_PREFIX=$prefix
export ORVEL_TEST_HEADERS=$prefix/include:$ORVEL_TEST_HEADERS
unset ORVEL_LIBRARY_DIR LD_LIBRARY_PATH

cd "$work"  # nothing of the source tree on sys.path
"$python" -c 'import orvel' || { echo "FAIL: import orvel from $site" >&2; exit 1; }
"$python" "$ORVEL_PYTHON_SOURCE/examples/read_card.py" >"$work/example.out" ||
    { echo "FAIL: the example script" >&2; exit 1; }
grep -qx "serial 1032547698BADCFE" "$work/example.out" && grep -qx "balance 1500" "$work/example.out" ||
    { cat "$work/example.out" >&2; echo "FAIL: the example script's output" >&2; exit 1; }
"$python" -m pytest -p no:cacheprovider -q -rs "$tests_dir"
