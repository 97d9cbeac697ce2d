#!/usr/bin/env bash
# Runs a program that is to refuse its arguments: passes when it exits with
# STATUS and its output (standard output and error together) matches the
# extended regular expression PATTERN.
#
#   expect_refusal.sh STATUS PATTERN PROGRAM [ARGS...]
set -uo pipefail
[[ $# -ge 3 ]] || { echo "usage: expect_refusal.sh STATUS PATTERN PROGRAM [ARGS...]" >&2; exit 2; }
want=$1
pattern=$2
shift 2
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [[ $status != "$want" ]]; then
  echo "expect_refusal: exit status $status, expected $want" >&2
  exit 1
fi
if ! grep -Eq -- "$pattern" <<<"$output"; then
  echo "expect_refusal: no output matches: $pattern" >&2
  exit 1
fi
