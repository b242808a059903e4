#!/bin/sh
# Builds the release preset, runs every benchmark (each prints its own
# figures as it goes) and ends with one table: each measure beside its goal.
# A benchmark that misses its goal or fails to run does not stop the others;
# the exit status is 1 at the end when any goal was missed or any benchmark
# failed, else 0. Measures without a benchmark yet are listed as such.
#
# Settings (environment): MELVRA_BENCH_BUILD (build folder, default
# build/release), MELVRA_START_RUNS, MELVRA_PIPELINE_ROUNDS, MELVRA_PIPELINE_REPETITIONS,
# MELVRA_REALTIME_ROUNDS, MELVRA_SHAZAM_RUNS, MELVRA_DOWNLOAD_MIB,
# MELVRA_DOWNLOAD_RUNS, MELVRA_APP_STARTS, MELVRA_APP_MEMORY_RUNS, and those of
# bench/stream/run.sh. Arguments go to the first benchmark program.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# The build folder defaults to the preset's own; MELVRA_BENCH_BUILD moves it.
build=${MELVRA_BENCH_BUILD:-build/release}
cmake --preset release -B "$build" >/dev/null || exit 2
cmake --build "$build" --target melvra_bench melvra_start_bench melvra_invoke_bench melvra_pipeline_bench \
  melvra_realtime_bench melvra_shazam_bench melvra_download_bench melvra-drive melvra_app_bench \
  melvra_reference_webview || exit 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# One line of the table: measure, figure, goal, result (pass, FAIL, or "-"
# for a figure shown without a goal). A benchmark that did not give its
# figure gets "not run" and counts as failed.
rows=$work/rows
: >"$rows"
row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$rows"; }
# pass when the awk condition on a (and b) holds; an empty figure is "not run".
judge() {  # condition a [b]
  case "$2" in "" | *failed*) echo "not run"; return ;; esac
  awk -v a="$2" -v b="${3:-0}" "BEGIN { print ($1) ? \"pass\" : \"FAIL\" }"
}
figure() {  # awk program, file: prints the figure or nothing
  awk "$1" "$2" 2>/dev/null
}
# The median row of a google-benchmark CSV: the real time of `name`.
csv_median() {  # file name
  awk -F, -v want="$2" '{ name = $1; gsub(/"/, "", name) }
    name == want "_median" || name == want "/real_time_median" { print $3 }' "$1"
}

# ---- a log call whose level is off beside an empty call (the aim: within 2x)

"$build/bin/melvra_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/log.csv" --benchmark_out_format=csv "$@"
empty=$(awk -F, '{ n = $1; gsub(/"/, "", n) } n == "BM_EmptyCall_median" { print $4 }' "$work/log.csv" 2>/dev/null)
off=$(awk -F, '{ n = $1; gsub(/"/, "", n) } n == "BM_LogOff_median" { print $4 }' "$work/log.csv" 2>/dev/null)
ratio=""
[ -n "$empty" ] && [ -n "$off" ] && ratio=$(awk -v a="$off" -v b="$empty" 'BEGIN { printf "%.2fx", a / b }')
row "log call, level off / empty call" "$ratio" "<= 2x" "$(judge 'a + 0 <= 2' "${ratio%x}")"

# ---- the headless driver's start, beside a minimal program with the same
# libraries: shown, with no goal (the driver is a test tool; the start that
# counts is the real program's, below)

"$build/bin/melvra_start_bench" --runs "${MELVRA_START_RUNS:-30}" | tee "$work/start.out"
ready=$(figure '$1 == "melvra-drive," && $2 == "ready" { print $4 }' "$work/start.out")
row "driver exec to its ready line, ms" "$ready" "(shown only)" "-"
minimal=$(figure '$1 == "minimal" && $2 == "program," { print $5 }' "$work/start.out")
row "  the reference with the same libraries, its line, ms" "$minimal" "(shown only)" "-"
libraries=$(ldd "$build/bin/melvra-drive" 2>/dev/null | grep -c '=>')
row "driver's shared libraries" "$libraries" "(shown only)" "-"

# ---- the real program under Xvfb beside a minimal WebKitGTK program, rounds
# interleaved: exec to the main page's first command (the reference: its
# page's message), and after 10 s idle the private memory of each process
# tree and each main process's anonymous memory

xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$build/bin/melvra_app_bench" \
  --starts="${MELVRA_APP_STARTS:-9}" --memory-runs="${MELVRA_APP_MEMORY_RUNS:-5}" 2>"$work/app.err" |
  tee "$work/app.out"
app_figure() {  # name
  figure "\$1 == \"figure\" && \$2 == \"$1\" { print \$3 }" "$work/app.out"
}
[ -n "$(app_figure start_ratio)" ] || tail -n 20 "$work/app.err"
ratio=$(app_figure start_ratio)
row "real program start / minimal WebKitGTK program" "${ratio:+${ratio}x}" "<= 1.15x" "$(judge 'a <= 1.15' "$ratio")"
row "  real program, exec to the main page's first call, ms" "$(app_figure start_ms)" "(shown only)" "-"
row "  the reference, exec to its page's message, ms" "$(app_figure reference_start_ms)" "(shown only)" "-"
row "  processor time of the tree until then, ms" \
  "$(app_figure start_cpu_ms) / $(app_figure reference_start_cpu_ms)" "(shown only)" "-"
ratio=$(app_figure tree_private_ratio)
row "tree private memory idle, program / reference" "${ratio:+${ratio}x}" "<= 1.15x" "$(judge 'a <= 1.15' "$ratio")"
row "  real program's tree, MiB" "$(app_figure tree_private_mib)" "(shown only)" "-"
row "  the reference's tree, MiB" "$(app_figure reference_tree_private_mib)" "(shown only)" "-"
tree=$(app_figure tree_pss_mib)
row "real program idle under Xvfb, PSS of the tree, MiB" "$tree" "<= 220 MiB" "$(judge 'a <= 220' "$tree")"
ratio=$(app_figure main_anonymous_ratio)
row "main process anonymous memory, program / reference" "${ratio:+${ratio}x}" "<= 1.10x" "$(judge 'a <= 1.10' "$ratio")"
row "  real program's main process, MiB" "$(app_figure main_anonymous_mib)" "(shown only)" "-"
row "  the reference's main process, MiB" "$(app_figure reference_main_anonymous_mib)" "(shown only)" "-"

# ---- one invoke through the dispatcher beside the same answer without it

"$build/bin/melvra_invoke_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/invoke.csv" --benchmark_out_format=csv

# ---- signed requests through the pipeline beside a bare libcurl loop that
# signs each request itself (the reference) and one that sends fixed header
# lines, all on one keep-alive connection each to a local server: the three
# in turn, round by round, and the median shares with their spread

"$build/bin/melvra_pipeline_bench" --rounds "${MELVRA_PIPELINE_ROUNDS:-5}" | tee "$work/rounds.out"
# The median and the rounds' spread of one summary line of the rounds.
share_of() {  # line prefix: prints "median (low-high%)"
  awk -v want="$1" 'index($0, want) == 1 {
      if (match($0, /median [0-9.]+%/)) median = substr($0, RSTART + 7, RLENGTH - 8)
      if (match($0, /rounds [0-9.]+-[0-9.]+%/)) spread = substr($0, RSTART + 7, RLENGTH - 7)
      printf "%s%s\n", median, spread == "" ? "" : " (" spread ")"
    }' "$work/rounds.out" 2>/dev/null
}
share=$(share_of "pipeline / signed bare, requests/s:")
row "signed requests/s, pipeline / bare libcurl loop doing the same signing, %" "$share" ">= 95%" \
  "$(judge 'a >= 95' "${share%% *}")"
row "  pipeline / bare libcurl loop without signing, %" "$(share_of "pipeline / bare, requests/s:")" "(shown only)" "-"
row "  signed bare loop's CPU per request / the pipeline's, %" \
  "$(share_of "signed bare / pipeline, CPU per request:")" "(shown only)" "-"

"$build/bin/melvra_pipeline_bench" --benchmark_filter='BareCurlSignedLoop|SendApiRequest/1|PrepareOnly' \
  --benchmark_repetitions="${MELVRA_PIPELINE_REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/pipeline.csv" --benchmark_out_format=csv
bare=$(csv_median "$work/pipeline.csv" BM_BareCurlSignedLoop)
one=$(csv_median "$work/pipeline.csv" BM_SendApiRequest/1)
[ -n "$bare" ] && [ -n "$one" ] &&
  row "  the same on a one-worker runtime, %" "$(awk -v a="$bare" -v b="$one" 'BEGIN { printf "%.0f", 100 * a / b }')" \
    "(shown only)" "-"
prepare=$(csv_median "$work/pipeline.csv" BM_PrepareOnly)
[ -n "$prepare" ] && row "  building and signing one request, us" \
  "$(awk -v a="$prepare" 'BEGIN { printf "%.1f", a / 1000 }')" "(shown only)" "-"

# ---- the stream proxy beside nginx; it adds its own rows to the table

MELVRA_BENCH_BUILD="$build" MELVRA_BENCH_ROWS="$rows" sh bench/stream/run.sh || true
if ! grep -q '^segment req/s' "$rows"; then row "stream proxy benchmark" "" "(all its rows)" "not run"; fi

# ---- the realtime session beside a bare grpc++ client on one echo server

"$build/bin/melvra_realtime_bench" --rounds "${MELVRA_REALTIME_ROUNDS:-5}" | tee "$work/realtime.out"
for exchange in realtime_send ping; do
  case $exchange in
    realtime_send) label="realtime_send -> channel" ;;
    ping) label="ping -> pong" ;;
  esac
  share=$(figure "index(\$0, \"$label\") == 1 { for (i = 1; i <= NF; i++) if (\$i ~ /%\$/) { sub(/%/, \"\", \$i); print \$i } }" \
    "$work/realtime.out")
  row "realtime $exchange messages/s, ours / bare, %" "$share" ">= 100%" "$(judge 'a >= 100' "$share")"
  p50=$(awk -v label="$label" 'index($0, label) == 1 { found = 1; next }
    found && $1 == "rtt" && $2 == "p50" { v = $NF; sub(/x$/, "", v); print v; exit }' "$work/realtime.out")
  row "realtime $exchange round trip p50, ours / bare" "$p50" "<= 1.05x" "$(judge 'a <= 1.05' "$p50")"
done

# ---- the song-recognition signature: 12 s of 48 kHz stereo to the data URL

"$build/bin/melvra_shazam_bench" --runs "${MELVRA_SHAZAM_RUNS:-30}" | tee "$work/shazam.out"
signature=$(figure '{ for (i = 1; i < NF; i++) if ($i == "median") { print $(i + 1); exit } }' "$work/shazam.out")
row "recognition signature of 12 s, ms" "$signature" "<= 20 ms" "$(judge 'a <= 20' "$signature")"

# ---- one loopback download through the download engine beside `curl -o`

"$build/bin/melvra_download_bench" --mib "${MELVRA_DOWNLOAD_MIB:-256}" --runs "${MELVRA_DOWNLOAD_RUNS:-3}" |
  tee "$work/download.out"
share=$(figure '$1 == "run_download:" { v = $4; sub(/^\(/, "", v); sub(/%$/, "", v); print v }' "$work/download.out")
row "download throughput, engine / curl, %" "$share" ">= 90%" "$(judge 'a >= 90' "$share")"
growth=$(figure '/resident memory growth during the download:/ { for (i = 1; i < NF; i++) if ($(i + 1) == "MiB") print $i }' \
  "$work/download.out")
row "download resident memory growth, MiB" "$growth" "< 16 MiB" "$(judge 'a < 16' "$growth")"

# ---- the table ------------------------------------------------------------

echo
echo "every measure beside its goal; load average at the start: $load_start," \
  "at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"
awk -F'\t' '
  BEGIN { printf "%-50s %12s  %-16s %s\n", "measure", "figure", "goal", "result" }
  { printf "%-50s %12s  %-16s %s\n", $1, ($2 == "" ? "-" : $2), $3, $4 }' "$rows"
if grep -q -e '	FAIL$' -e '	not run$' "$rows"; then exit 1; fi
exit 0
