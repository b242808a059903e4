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
. "$(dirname "$0")/sanitize-common.sh"

# Only the programs of those tests: the rest would take an hour to build.
build_preset tsan net_tests api_tests api_pipeline_tests backend_access_tests \
  native_tests realtime_codec_tests realtime_session_tests stream_guard_tests stream_server_tests

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp}"
[ $# -gt 0 ] || set -- -L 'net|api|realtime|stream'
exec nice setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs" --output-on-failure "$@"
