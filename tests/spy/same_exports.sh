#!/usr/bin/env bash
# same_exports.sh SPY REAL: the spy exports exactly what the real serial
# library exports (names and the SONAME an application asks for).
set -euo pipefail
spy=$1 real=$2
names() { nm -D --defined-only "$1" | awk '{ print $3 }' | sort; }
diff <(names "$real") <(names "$spy") || { echo "FAIL: the spy's exports differ from the real library's" >&2; exit 1; }
[[ $(names "$spy" | wc -l) -gt 0 ]] || { echo "FAIL: no exports read from $spy" >&2; exit 1; }
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
[[ $(soname "$spy") == "$(soname "$real")" ]] || { echo "FAIL: SONAME $(soname "$spy") is not $(soname "$real")" >&2; exit 1; }
echo PASS
