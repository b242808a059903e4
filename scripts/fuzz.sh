#!/bin/sh
# Builds the `fuzz` preset (clang-16, libFuzzer, ASan + UBSan) and fuzzes one
# target for the given number of seconds, starting from its seed corpus:
#
#   scripts/fuzz.sh <target> [seconds] [more libFuzzer options...]
#
# New inputs go to build/fuzz/corpus/<target>/ (kept between runs); a crash
# leaves its input in build/fuzz/findings/<target>/. Copy an input that found
# a fault into fuzz/corpus/<target>/ once it is fixed: the test preset replays
# every file there.
set -eu
cd "$(dirname "$0")/.."

if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh <target> [seconds] [libFuzzer options...]" >&2
  echo "targets: $(ls fuzz/corpus | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift 1
if [ ! -d "fuzz/corpus/$target" ]; then
  echo "no such target: $target (targets: $(ls fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target"

work=build/fuzz/corpus/$target
findings=build/fuzz/findings/$target
mkdir -p "$work" "$findings"
# Symbolized stacks in crash reports.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}"
exec "build/fuzz/bin/fuzz_$target" -max_total_time="$seconds" -artifact_prefix="$findings/" \
  -print_final_stats=1 "$@" "$work" "fuzz/corpus/$target"
