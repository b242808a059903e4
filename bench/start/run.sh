#!/bin/sh
# Builds the release preset and prints one table: how long a fresh process
# takes to serve the main page, its entry module and the module's first call,
# and each packed file served with a Brotli decode beside the same bytes
# copied from memory. Not part of CI: it needs a display, so it runs under
# xvfb-run with its own D-Bus session.
#
# Settings (environment): MELVRA_BENCH_BUILD (build folder, default
# build/release); arguments go to the program (--starts=N, --rounds=N).
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"

build=${MELVRA_BENCH_BUILD:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target melvra_web_start_bench

exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$build/bin/melvra_web_start_bench" "$@"
