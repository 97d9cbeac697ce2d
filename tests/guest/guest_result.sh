#!/bin/sh
# The result of one check the guest ran: prints its output and exits with
# its status; 77 (a skip) when the guest could not run here or the check
# skipped every case (a GoogleTest suite whose cases do not apply to this
# driver).
#
#   guest_result.sh <results-dir> <driver>.<check>
results=$1 check=$2
if [ -f "$results/skipped" ]; then
    echo "skipped: $(cat "$results/skipped")"
    exit 77
fi
if [ ! -f "$results/$check.status" ]; then
    echo "the guest ran no check $check (see $results/console.log)"
    exit 1
fi
cat "$results/$check.log"
status=$(cat "$results/$check.status")
if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 0 tests' "$results/$check.log" &&
    grep -q '^\[  SKIPPED \]' "$results/$check.log"; then
    exit 77
fi
exit "$status"
