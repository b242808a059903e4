#!/bin/sh
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (the `asan` preset, build/asan). Not part of CI: a debug build with both
# sanitizers takes several times as long as the `test` preset.
#
#   sh scripts/asan.sh [ctest arguments...]    e.g. -L net, -R Files
#
# Any report of either sanitizer fails the test that made it.
set -eu
. "$(dirname "$0")/sanitize-common.sh"

build_preset asan

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec nice xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --preset asan -j "$jobs" --output-on-failure "$@"
