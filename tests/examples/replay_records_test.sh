#!/usr/bin/env bash
# replay_records_test.sh EXAMPLE_DIR BUILD_DIR CMAKE ORVEL ORVEL_SIM CC
# The example field records:
#   - make_records.sh makes them again as they are shipped (each run prints
#     what the shipped NAME.out says), so they stay what the tools make;
#   - each shipped record replays to `orvel` with the same results;
#   - the example's CTest recipe passes with a C terminal built against the
#     build installed into a prefix and the prefix's orvel-sim;
#   - that terminal changed (another debit amount) diverges at the debit,
#     and without the card's key it diverges at the key-file selection.
set -euo pipefail
example=$1 build=$2 cmake=$3 orvel=$4 sim=$5 cc=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
names=(clean silence cut corrupted hang-up)
key=(--key-a 0102030405060708 --key-b 1112131415161718)
mapfile -t session <"$example/records/session.args"

# ---- made again by the tools ---------------------------------------------
bash "$example/make_records.sh" "$orvel" "$sim" "$work/made" >"$work/make.log" 2>&1 ||
    fail "make_records.sh failed: $(cat "$work/make.log")"
for name in "${names[@]}"; do
    [[ -s $example/records/$name.rec ]] || fail "records/$name.rec is not shipped"
    diff "$example/records/$name.out" "$work/made/$name.out" ||
        fail "$name: the session recorded today prints other than records/$name.out"
done

# ---- replayed to the tool --------------------------------------------------
for name in "${names[@]}"; do
    set +e
    "$sim" --replay "$example/records/$name.rec" --no-delay "${key[@]}" -- \
        "$orvel" --port 7 "${session[@]}" >"$work/$name.replayed" 2>"$work/$name.err"
    echo "exit status $?" >>"$work/$name.replayed"
    set -e
    diff "$example/records/$name.out" "$work/$name.replayed" ||
        fail "$name: the replay gave other results: $(cat "$work/$name.err")"
done

# ---- the CTest recipe, against an installed prefix --------------------------
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.log")"
"$cmake" -S "$example" -B "$work/recipe" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" \
    >"$work/configure.log" 2>&1 || fail "the example did not configure: $(cat "$work/configure.log")"
grep -q "^ORVEL_SIM:FILEPATH=$work/prefix/bin/orvel-sim$" "$work/recipe/CMakeCache.txt" ||
    fail "the example did not take the prefix's orvel-sim: $(grep ORVEL_SIM "$work/recipe/CMakeCache.txt")"
"$cmake" --build "$work/recipe" >"$work/build.log" 2>&1 || fail "the example did not build: $(cat "$work/build.log")"
ctest --test-dir "$work/recipe" --output-on-failure >"$work/ctest.log" 2>&1 ||
    fail "the example's replays failed: $(cat "$work/ctest.log")"
for name in "${names[@]}"; do
    grep -Eq "field\.$name \.+ +Passed" "$work/ctest.log" || fail "field.$name did not pass: $(cat "$work/ctest.log")"
done

# ---- a changed terminal, and no key ---------------------------------------
terminal=$work/recipe/terminal
prefix_sim=$work/prefix/bin/orvel-sim
# name | orvel-sim options | terminal arguments | the divergence
changes=(
    "other amount|--no-delay ${key[*]}|7 150|diverged at frame 10 of port 7 .*expected #10 > card-input  DEBIT .*amount 00007D.*received #10 > card-input  DEBIT .*amount 000096"
    "no key|--no-delay|7|diverged at frame 5 of port 7 .*expected #5 > card-input  SELECT KEY FILE"
)
for entry in "${changes[@]}"; do
    IFS='|' read -r name options arguments divergence <<<"$entry"
    set +e
    # shellcheck disable=SC2086
    "$prefix_sim" --replay "$example/records/clean.rec" $options -- "$terminal" $arguments >"$work/changed.out" 2>&1
    status=$?
    set -e
    [[ $status == 3 ]] || fail "$name: the replay ended with $status: $(cat "$work/changed.out")"
    grep -Eq "^orvel-sim: replay $divergence" "$work/changed.out" ||
        fail "$name: not the divergence expected: $(cat "$work/changed.out")"
done
echo "example records test passed"
