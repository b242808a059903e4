#!/bin/sh
# The thread-rule check on a file that breaks a rule: it must fail and name
# that line only. Usage: check_threads_test.sh <check-threads> <build dir>
# Exit status 77 (skipped) without clang++-16.
set -eu
check=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v "${CLANGXX:-clang++-16}" >/dev/null 2>&1 || exit 77

status=0
err=$(sh "$check" -p "$build" "$here/thread_rules_broken.cpp" 2>&1) || status=$?
failures=0
if [ "$status" -ne 1 ]; then
  printf 'FAIL: exit status %s, expected 1\n%s\n' "$status" "$err"
  failures=1
fi
found=$(printf '%s\n' "$err" | grep -c 'error: .*requires holding' || true)
if [ "$found" -ne 1 ] || ! printf '%s\n' "$err" | grep -q "thread_rules_broken.cpp:15:.*reading variable 'count_' requires holding mutex 'mutex_'"; then
  printf 'FAIL: expected one error, for count_ at line 15\n%s\n' "$err"
  failures=1
fi
exit $failures
