#!/bin/sh
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (the `asan` preset, build/asan). Not part of CI: a debug build with both
# sanitizers takes several times as long as the `test` preset.
#
#   sh scripts/asan.sh [ctest arguments...]    e.g. -L net, -R Files
#
# Any report of either sanitizer fails the test that made it.
set -eu
cd "$(dirname "$0")/.."

jobs=${MELVRA_SANITIZE_JOBS:-4}
launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
cmake --preset asan $launcher >/dev/null
cmake --build --preset asan -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --preset asan -j "$jobs" --output-on-failure "$@"
