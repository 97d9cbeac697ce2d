#!/usr/bin/env bash
# Which second opener of a device is refused while a first holds it, between
# a Windows program under Wine and a native program (docs/windows.md, "One
# process per port", states the same table):
#   Wine, then Wine in the same prefix      refused (the library's named claim)
#   native, then native                     refused (flock and TIOCEXCL)
#   native, then Wine                       refused unless Wine runs with
#                                           CAP_SYS_ADMIN (root), which
#                                           TIOCEXCL lets through
#   Wine, then native                       opens: Wine takes no Unix lock
#
#   exclusive_access_test.sh WINE_RUN PREFIX PEER NATIVE_PROGRAM WINDOWS_PROGRAM PORT
# PEER is the native line_peer; both programs are line test programs (the
# holder is PortHolder.*, the second opener SecondProcess.Open).
# Exit 77 (a skip for CTest) when the native programs are not built.
set -uo pipefail
[[ $# == 6 ]] || { echo "usage: exclusive_access_test.sh WINE_RUN PREFIX PEER NATIVE WINDOWS PORT" >&2; exit 2; }
wine_run=$1
prefix=$2
peer=$3
native=$4
windows=$5
port=$6
for program in "$peer" "$native"; do
  if [[ ! -x $program ]]; then
    echo "SKIP: native program $program not built. Build the native tree first or point ORVEL_NATIVE_BUILD_DIR at one."
    exit 77
  fi
done

work=$(mktemp -d)
peer_pid=""
holder_pid=""
link=""
cleanup() {
  [[ -n $holder_pid ]] && touch "$work/release" && wait "$holder_pid" 2>/dev/null
  if [[ -n $peer_pid ]] && kill -0 "$peer_pid" 2>/dev/null; then
    kill "$peer_pid" 2>/dev/null
    wait "$peer_pid" 2>/dev/null
  fi
  [[ -n $link ]] && rm -f "$link"
  rm -rf "$work"
}
trap cleanup EXIT

# A silent far end that keeps the line up for the whole run.
"$peer" --port="$port" pause=600000 >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
mapping=""
for _ in $(seq 200); do
  mapping=$(grep -m1 -E '^TARVEX_COM[0-9]+=' "$work/peer.out" || true)
  [[ -n $mapping ]] && break
  sleep 0.05
done
[[ -n $mapping ]] || { echo "the peer named no line" >&2; cat "$work/peer.err" >&2; exit 1; }
slave=${mapping#*=}
"$wine_run" "$prefix" || { echo "no Wine prefix at $prefix" >&2; exit 1; }
link=$prefix/dosdevices/com$port
ln -sfn "$slave" "$link"
export ORVEL_TEST_PORT=$port "TARVEX_COM$port=$slave"

# run SIDE ARGS...: the line test program of that side.
run() {
  local side=$1
  shift
  if [[ $side == wine ]]; then
    "$wine_run" "$prefix" "$windows" "$@"
  else
    "$native" "$@"
  fi
}

# The Wine side sees the files through drive Z:, the root of the Unix tree.
file_for() { if [[ $1 == wine ]]; then echo "Z:$2"; else echo "$2"; fi; }

cap_sys_admin=0
capeff=$(awk '/^CapEff:/ {print $2}' /proc/self/status)
[[ -n $capeff ]] && (((0x$capeff >> 21) & 1)) && cap_sys_admin=1
native_then_wine=refused
[[ $cap_sys_admin == 1 ]] && native_then_wine=opened

failures=0
# first second expected
cases=(
  "wine wine refused"
  "native native refused"
  "native wine $native_then_wine"
  "wine native opened"
)
for entry in "${cases[@]}"; do
  read -r first second expected <<<"$entry"
  rm -f "$work/ready" "$work/release"
  ORVEL_HOLD_READY=$(file_for "$first" "$work/ready") ORVEL_HOLD_UNTIL=$(file_for "$first" "$work/release") \
    run "$first" --gtest_filter=PortHolder.* >"$work/holder.out" 2>&1 &
  holder_pid=$!
  for _ in $(seq 600); do
    [[ -e $work/ready ]] && break
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ ! -e $work/ready ]]; then
    echo "FAIL $first holder: the port did not open" >&2
    cat "$work/holder.out" >&2
    failures=$((failures + 1))
    touch "$work/release"
    wait "$holder_pid"
    holder_pid=""
    continue
  fi
  ORVEL_SECOND_OPEN=$expected run "$second" --gtest_filter=SecondProcess.Open >"$work/second.out" 2>&1
  second_rc=$?
  touch "$work/release"
  wait "$holder_pid"
  holder_rc=$?
  holder_pid=""
  if [[ $second_rc == 0 && $holder_rc == 0 ]]; then
    echo "ok   $first holds, $second is $expected"
  else
    echo "FAIL $first holds, $second is to be $expected (second: $second_rc, holder: $holder_rc)" >&2
    cat "$work/second.out" "$work/holder.out" >&2
    failures=$((failures + 1))
  fi
done
[[ $failures == 0 ]]
