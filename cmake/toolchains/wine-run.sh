#!/usr/bin/env bash
# Runs a cross-built Windows program under 64-bit Wine.
#   wine-run.sh PREFIX PROGRAM [ARGS...]
#   wine-run.sh PREFIX             only make sure the prefix exists
#   wine-run.sh --reset PREFIX     replace the prefix with a new one
# PREFIX is a Wine prefix owned by the build folder, never the user's own. It
# is created on first use (wineboot takes several seconds, so this happens
# once, under a lock). The program's carriage returns are dropped from its
# standard output so that tools parsing it (test discovery) see plain lines.
set -uo pipefail
reset=0
if [[ ${1:-} == --reset ]]; then
  reset=1
  shift
fi
prefix=$(realpath -m "$1")  # Wine takes absolute prefixes only
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko prompts in a fresh prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=${ORVEL_WINE:-}
if [[ -z $wine ]]; then
  wine=$(command -v wine64 || true)
  [[ -n $wine ]] || wine=/usr/lib/wine/wine64
fi
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [[ $reset == 1 && -d $prefix ]]; then
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
  fi
  if [[ ! -f $prefix/system.reg ]]; then
    "$wine" wineboot -i >/dev/null 2>&1
    # The registry is on disk once the server has gone.
    "$wineserver" -w 2>/dev/null || true
  fi
) 9>"$prefix.lock"
[[ -f $prefix/system.reg ]] || { echo "wine-run.sh: could not create the Wine prefix $prefix" >&2; exit 1; }

[[ $# -gt 0 ]] || exit 0
# Start the prefix's server here, detached from our output: one that a program
# starts inherits its standard error and writes its object dump there when it
# exits. A server already running makes this a no-op.
"$wineserver" -p2 </dev/null >/dev/null 2>&1
# The program writes to files, not to our pipes. The first program of a Wine
# session starts its system processes (services, winedevice, ...), and they
# inherit its descriptors and live as long as the session: holding a pipe of
# the test runner, they would keep a finished test waiting, for seconds or
# for as long as other tests keep the session alive.
out=$(mktemp) err=$(mktemp)
show() {
  tr -d '\r' <"$out"
  cat "$err" >&2
  rm -f "$out" "$err"
}
# In the background (so a TERM is handled at once), with our standard input:
# a background job would otherwise read /dev/null.
run() {
  "$wine" "$@" <&0 >"$out" 2>"$err" &
  pid=$!
  trap 'kill "$pid" 2>/dev/null; show; exit 143' TERM INT
  wait "$pid"
  rc=$?
  trap - TERM INT
}
run "$@"
# A test program of GoogleTest prints a line before its first test. Failing
# with nothing printed at all, it never reached its main (Wine very rarely
# loses a process at its start, and WINEDEBUG=-all hides why): it touched
# nothing, so it is run once more, and said so.
if [[ $rc != 0 && ! -s $out && ! -s $err && " $* " == *" --gtest_filter="* ]]; then
  echo "wine-run.sh: $1 ended with status $rc before its main printed anything; running it once more" >&2
  run "$@"
fi
show
exit "$rc"
