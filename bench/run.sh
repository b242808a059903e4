#!/bin/sh
# Builds the release preset and runs the benchmarks, then prints how a log
# call whose level is off compares with an empty loop (the aim: within 2x).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# The build folder defaults to the preset's own; MELVRA_BENCH_BUILD moves it.
build=${MELVRA_BENCH_BUILD:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target melvra_bench

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bin/melvra_bench" --benchmark_out="$out" --benchmark_out_format=csv "$@"

# CSV rows: name,iterations,real_time,cpu_time,time_unit,... With
# --benchmark_repetitions the median row stands for the benchmark.
awk -F, '
  {
    name = $1
    gsub(/"/, "", name)
    if (name ~ /_median$/) { sub(/_median$/, "", name); median[name] = $4 }
    else if (name !~ /_(mean|stddev|cv)$/) time[name] = $4
  }
  END {
    for (name in median) time[name] = median[name]
    empty = time["BM_EmptyCall"]; off = time["BM_LogOff"]; on = time["BM_LogOnNullSink"]
    if (empty == "" || off == "") { print "log benchmarks missing from the output"; exit 1 }
    printf "log off / empty call: %.2fx (%s ns against %s ns; aim: within 2x)\n", off / empty, off, empty
    if (on != "") printf "log on, null sink / empty call: %.1fx\n", on / empty
  }' "$out"

# Start of the headless driver beside a minimal program with the same
# libraries, then one invoke through the dispatcher in-process beside the
# same answer without dispatch.
cmake --build "$build" --target melvra_start_bench melvra_invoke_bench
"$build/bin/melvra_start_bench" --runs "${MELVRA_START_RUNS:-30}"
"$build/bin/melvra_invoke_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

# Signed requests per second through the request pipeline beside a bare
# libcurl easy loop, both on one keep-alive connection to a local server
# (the aim: the pipeline reaches at least 85% of the bare loop).
cmake --build "$build" --target melvra_pipeline_bench
pipe_out=$(mktemp)
trap 'rm -f "$out" "$pipe_out"' EXIT
"$build/bin/melvra_pipeline_bench" --benchmark_repetitions="${MELVRA_PIPELINE_REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_out="$pipe_out" --benchmark_out_format=csv
awk -F, '
  {
    name = $1
    gsub(/"/, "", name)
    if (name ~ /_median$/) { sub(/_median$/, "", name); sub(/\/real_time$/, "", name); time[name] = $3 }
  }
  END {
    bare = time["BM_BareCurlEasyLoop"]; pipe = time["BM_SendApiRequest/2"]; one = time["BM_SendApiRequest/1"]
    if (bare == "" || pipe == "") { print "pipeline benchmarks missing from the output"; exit 1 }
    printf "pipeline / bare libcurl loop: %.0f%% of the requests per second (%.1f us against %.1f us per request; aim: at least 85%%)\n", 100 * bare / pipe, pipe / 1000, bare / 1000
    if (one != "") printf "  the same on a one-worker runtime: %.0f%% (%.1f us)\n", 100 * bare / one, one / 1000
    client = time["BM_ClientSendOnly/2"]; prepare = time["BM_PrepareOnly"]
    if (client != "") printf "  of which the HTTP client alone: %.1f us (%.0f%% of the bare loop)\n", client / 1000, 100 * bare / client
    if (prepare != "") printf "  and building and signing one request: %.1f us\n", prepare / 1000
  }' "$pipe_out"

# The stream proxy beside nginx, both in front of one local nginx origin:
# segment requests per second and p99 latency, single-stream throughput, time
# to first byte, memory under 32 slow readers and playlist rewriting. It
# prints its own table and exits non-zero when one of its aims is missed.
MELVRA_BENCH_BUILD="$build" sh bench/stream/run.sh

# The realtime session beside a bare grpc++ client on one in-process echo
# server: messages per second and round trips of realtime_send -> page
# channel and of ping -> pong (the aim: at least 80% of the bare client's
# messages per second). It prints its own table and exits non-zero when the
# aim is missed.
cmake --build "$build" --target melvra_realtime_bench
"$build/bin/melvra_realtime_bench" --rounds "${MELVRA_REALTIME_ROUNDS:-5}"

# The song-recognition signature: 12 s of 48 kHz stereo to the data URL.
cmake --build "$build" --target melvra_shazam_bench
"$build/bin/melvra_shazam_bench" --runs "${MELVRA_SHAZAM_RUNS:-30}"

# One 256 MiB download from a loopback server through the download engine
# beside `curl -o` of the same file (the aims: at least 90% of curl's
# throughput, resident memory growth under 16 MiB), with the machine's load.
cmake --build "$build" --target melvra_download_bench
"$build/bin/melvra_download_bench" --mib "${MELVRA_DOWNLOAD_MIB:-256}" --runs "${MELVRA_DOWNLOAD_RUNS:-3}"
