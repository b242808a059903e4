#!/bin/sh
# The HTTP client, backend, realtime and stream proxy tests under
# ThreadSanitizer (the `tsan` preset, build/tsan). Not part of CI: too slow
# for a small machine.
#
#   sh scripts/tsan.sh [ctest arguments...]    default: -L 'net|api|realtime|stream'
#
# ThreadSanitizer needs fixed address-space randomisation on recent kernels;
# the tests run under `setarch -R` for that. Reports in the libraries we link
# but do not build (gRPC's core, libcurl, GLib) are listed in
# scripts/tsan.supp with the reason for each.
set -eu
cd "$(dirname "$0")/.."

jobs=${MELVRA_SANITIZE_JOBS:-4}
launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
cmake --preset tsan $launcher >/dev/null
# Only the programs of those tests: the rest would take an hour to build.
cmake --build --preset tsan -j "$jobs" --target net_tests api_tests api_pipeline_tests backend_access_tests \
  native_tests realtime_codec_tests realtime_session_tests stream_guard_tests stream_server_tests

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp}"
[ $# -gt 0 ] || set -- -L 'net|api|realtime|stream'
exec setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs" --output-on-failure "$@"
