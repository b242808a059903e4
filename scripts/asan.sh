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

# The program's own fatal-signal logger is under test (the crash log), so the
# sanitizer leaves SIGSEGV, SIGBUS, SIGFPE and SIGILL to it; memory errors are
# still caught by the instrumentation before any such signal.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0}"
# Leaks that system libraries keep until exit, each with its reason.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec nice xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --preset asan -j "$jobs" --output-on-failure "$@"
