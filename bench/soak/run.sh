#!/bin/sh
# The stream proxy's fault soak: the real program against a misbehaving
# origin in a private network namespace, 64 page connections, RSS,
# descriptors and threads printed every minute, answers by status at the end.
# Needs root and `ip netns` (as the stream end-to-end tests do).
#
#   sh bench/soak/run.sh [seconds]      default 600
#
# Builds the `test` preset's soak program (it uses the tests' driver client).
set -u
cd "$(dirname "$0")/../.."
seconds=${1:-600}
cmake --preset test >/dev/null && cmake --build --preset test --target melvra_stream_soak >/dev/null || exit 2
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
build/test/bin/melvra_stream_soak --seconds "$seconds"
status=$?
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
