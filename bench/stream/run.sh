#!/bin/sh
# The stream proxy beside nginx, in one run against one local origin:
#   direct  nginx serving the files itself (the origin),
#   nginx   nginx as a reverse proxy in front of the origin (no buffering,
#           keep-alive upstream), with as many workers as our runtime has
#           (and lanes, which serve our page connections), reading from the
#           origin as much at a time as our upstream client does,
#   ours    melvra_stream_bench_proxy, /stream?url=<the origin's URL>.
# The origin serves a 200 MiB file, 100 KiB segments and a 5,000-line HLS
# playlist, all made in a temporary folder. The CPU time per request of each
# side is read from /proc (user and system, of the processes that serve it).
# Prints one table and exits 1 when a goal is missed; with MELVRA_BENCH_ROWS
# set it also appends each measure, ours, goal and result as a tab-separated
# line to that file (bench/run.sh gathers every benchmark's rows so). Not
# part of CI: it needs nginx, wrk and curl, and minutes.
#
# Settings (environment): MELVRA_BENCH_BUILD (build folder, default
# build/release), MELVRA_STREAM_WORKERS (workers of ours and of the nginx
# proxy, default 2 as in the program), MELVRA_STREAM_SECONDS (length of the
# slow readers' run, default 10), MELVRA_STREAM_WRK_SECONDS (length of one wrk
# run, default 5), MELVRA_STREAM_ROUNDS (wrk runs per figure, default 3) and
# MELVRA_STREAM_IDLE_PER_HOST (idle connections to the origin nginx keeps in
# all, default 16 as our proxy keeps).
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"

build=${MELVRA_BENCH_BUILD:-build/release}
workers=${MELVRA_STREAM_WORKERS:-2}
seconds=${MELVRA_STREAM_SECONDS:-10}
wrk_seconds=${MELVRA_STREAM_WRK_SECONDS:-5}
rounds=${MELVRA_STREAM_ROUNDS:-3}
idle_per_host=${MELVRA_STREAM_IDLE_PER_HOST:-16}
origin_workers=4
slow_readers=32
slow_rate_kib=64
ttfb_runs=21
playlist_runs=11
throughput_runs=5

for tool in nginx wrk curl awk ss; do
  command -v "$tool" >/dev/null || { echo "stream bench: $tool is missing" >&2; exit 2; }
done

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target melvra_stream_bench_proxy melvra_stream_playlist_bench melvra_stream_slow_reader \
  >/dev/null

# Other work on the machine shows in every figure: the table prints the load.
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# nginx's workers drop to an unprivileged user when run as root.
chmod 755 "$work"

# ---- the origin's files -----------------------------------------------------

www=$work/www
mkdir -p "$www"
head -c 209715200 /dev/urandom >"$www/track.bin"
# Three header lines, 2,498 segments of two lines, the end tag: 5,000 lines.
# The segment names are links to one 100 KiB file.
head -c 102400 /dev/urandom >"$www/seg00000.ts"
awk 'BEGIN {
  print "#EXTM3U"; print "#EXT-X-VERSION:3"; print "#EXT-X-TARGETDURATION:4"
  for (i = 0; i < 2498; i++) { print "#EXTINF:4.000,"; printf "seg%05d.ts\n", i }
  print "#EXT-X-ENDLIST"
}' >"$www/playlist.m3u8"
i=1
while [ "$i" -lt 2498 ]; do
  ln "$www/seg00000.ts" "$www/$(printf 'seg%05d.ts' "$i")"
  i=$((i + 1))
done
chmod -R a+rX "$www"

# ---- servers ----------------------------------------------------------------

# A free port on 127.0.0.1, picked at random among those nothing listens on.
free_port() {
  while :; do
    port=$(awk -v seed="$(od -An -N4 -tu4 /dev/urandom)" 'BEGIN { srand(seed); print 20000 + int(rand() * 40000) }')
    if ! ss -Htln "sport = :$port" | grep -q .; then echo "$port"; return; fi
  done
}

# nginx with its own prefix, configuration and pid, in the foreground (so the
# pid is its master's), with the given workers and server block.
start_nginx() {  # name workers server-block
  dir=$work/$1
  mkdir -p "$dir/temp"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  types { video/mp2t ts; application/vnd.apple.mpegurl m3u8; application/octet-stream bin; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
$3
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$dir/error.log" &
  pids="$pids $!"
  eval "${1}_pid=$!"
}

# Waits until a URL answers 200.
wait_for() {
  n=0
  until [ "$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "$1" || true)" = 200 ]; do
    n=$((n + 1))
    if [ "$n" -gt 100 ]; then echo "stream bench: no answer from $1" >&2; exit 2; fi
    sleep 0.1
  done
}

origin_port=$(free_port)
start_nginx origin "$origin_workers" "  server { listen 127.0.0.1:$origin_port; root $www; }"
wait_for "http://127.0.0.1:$origin_port/seg00000.ts"

# Ours reads its standard input until the end: a fifo held open by this
# script, so that it ends with the script however the script ends.
mkfifo "$work/proxy.in"
env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u MELVRA_LOG \
  "$build/bin/melvra_stream_bench_proxy" --workers "$workers" <"$work/proxy.in" >"$work/proxy.port" &
ours_pid=$!
pids="$pids $ours_pid"
exec 3>"$work/proxy.in"
n=0
until [ "$(wc -l <"$work/proxy.port")" -ge 2 ]; do
  n=$((n + 1))
  if [ "$n" -gt 100 ]; then echo "stream bench: the proxy printed no port" >&2; exit 2; fi
  sleep 0.1
done
ours_port=$(head -n 1 "$work/proxy.port")
read_bytes=$(sed -n 2p "$work/proxy.port")

# nginx reads from the origin as much at a time as our client does (its
# usual 4 KiB would slow it down), with no buffering of the answer, and keeps
# as many idle connections to the origin as our proxy does: 16 for a host in
# all, shared by the lanes (nginx's count is each worker's). With more kept
# idle, fewer requests pay for a new connection at 32 page connections.
read_kib=$((read_bytes / 1024))
idle_each=$(((idle_per_host + workers - 1) / workers))
front_port=$(free_port)
start_nginx front "$workers" "  upstream origin { server 127.0.0.1:$origin_port; keepalive $idle_each; }
  server {
    listen 127.0.0.1:$front_port;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
      proxy_buffer_size ${read_kib}k;
      proxy_buffers 8 ${read_kib}k;
      proxy_busy_buffers_size $((2 * read_kib))k;
    }
  }"
wait_for "http://127.0.0.1:$front_port/seg00000.ts"


# The URL of a file of the origin as each side serves it.
url() {  # side path
  case $1 in
    direct) echo "http://127.0.0.1:$origin_port/$2" ;;
    nginx) echo "http://127.0.0.1:$front_port/$2" ;;
    ours) echo "http://127.0.0.1:$ours_port/stream?url=http://127.0.0.1:$origin_port/$2" ;;
  esac
}
sides="direct nginx ours"
segment=seg00000.ts

# Every side must hand over the same bytes before anything is timed.
for side in $sides; do
  curl -sf --noproxy '*' "$(url "$side" $segment)" -o "$work/check"
  cmp -s "$work/check" "$www/$segment" || { echo "stream bench: $side served a wrong segment" >&2; exit 2; }
done
if ! curl -sf --noproxy '*' "$(url ours playlist.m3u8)" | grep -q "^http://127.0.0.1:$ours_port/stream?url="; then
  echo "stream bench: the proxy did not rewrite the playlist" >&2
  exit 2
fi

# ---- measures ---------------------------------------------------------------

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Resident memory (KiB) of the process that answers a side, nginx's workers
# added up: VmRSS now, or VmHWM, the high-water mark that `reset_peak` clears
# (where it cannot, the samples taken during the run stand alone).
serving_pids() {
  case $1 in
    direct) ps -o pid= --ppid "$origin_pid" ;;
    nginx) ps -o pid= --ppid "$front_pid" ;;
    ours) echo "$ours_pid" ;;
  esac
}
memory() {  # side VmRSS|VmHWM
  total=0
  for pid in $(serving_pids "$1"); do
    kb=$(awk -v field="$2:" '$1 == field { print $2 }' "/proc/$pid/status")
    total=$((total + kb))
  done
  echo "$total"
}
reset_peak() { for pid in $(serving_pids "$1"); do echo 5 2>/dev/null >"/proc/$pid/clear_refs" || true; done; }

# Slow readers: each reads the 100 MB file at the set rate for the run's
# length (a small receive buffer and paced reads, so the rate holds from the
# first second); the growth is the peak during the run over the figure before
# it.
for side in $sides; do
  before=$(memory "$side" VmRSS)
  reset_peak "$side"
  "$build/bin/melvra_stream_slow_reader" --readers "$slow_readers" --rate-kib "$slow_rate_kib" \
    --seconds "$seconds" "$(url "$side" track.bin)" >"$work/slow.$side" &
  readers=$!
  peak=$before
  while kill -0 "$readers" 2>/dev/null; do
    now=$(memory "$side" VmRSS)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.2
  done
  wait "$readers" || echo "stream bench: a slow reader of $side got no answer" >&2
  high=$(memory "$side" VmHWM)
  [ "$high" -gt "$peak" ] && peak=$high
  eval "rss_$side=$(awk -v a="$peak" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')"
  # A reader that got far less than its rate would make the figure meaningless.
  low=$(awk -v floor="$((seconds * slow_rate_kib * 1024 / 2))" '$1 < floor' "$work/slow.$side" | wc -l)
  [ "$low" -eq 0 ] || echo "stream bench: $low of $slow_readers slow readers of $side fell behind" >&2
  eval "slow_rate_$side=$(awk -v s="$seconds" '{ t += $1 } END { printf "%.0f", t / NR / s / 1024 }' \
    "$work/slow.$side")"
done

# wrk on one segment: requests per second, and the CPU time each request
# took the processes that serve the side. Failed or non-2xx answers void
# the figure. (wrk sends each request as soon as the last one is answered, so
# its latency percentiles measure queueing and set-up, not the proxy: they are
# not shown.)
wrk_run() {  # side connections seconds
  threads=$(($2 < 2 ? $2 : 2))
  wrk -t "$threads" -c "$2" -d "${3}s" "$(url "$1" $segment)" >"$work/wrk.out" 2>&1 || true
  awk '
    $1 == "Requests/sec:" { rps = $2 }
    $2 == "requests" && $3 == "in" { requests = $1 }
    /Non-2xx|Socket errors/ { bad = 1 }
    END { if (bad || rps == "") print "failed failed"; else printf "%.0f %d\n", rps, requests }' "$work/wrk.out"
}
# CPU time (clock ticks, user and system) of the processes that serve a side.
cpu_ticks() {  # side
  total=0
  for pid in $(serving_pids "$1"); do
    ticks=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")
    total=$((total + ticks))
  done
  echo "$total"
}
column_median() {  # file column format
  awk -v c="$2" '{ print $c }' "$1" | median | awk -v f="$3" '{ printf f, $1 }'
}
for side in $sides; do wrk_run "$side" 32 2 >/dev/null; done
# The sides take turns, round after round, so that a burst of other work on
# the machine falls on all of them alike; each figure is the median of the
# rounds.
for connections in 1 8 32; do
  round=0
  while [ "$round" -lt "$rounds" ]; do
    for side in $sides; do
      before=$(cpu_ticks "$side")
      wrk_run "$side" "$connections" "$wrk_seconds" >>"$work/wrk.$side.$connections"
      echo "$(($(cpu_ticks "$side") - before))" >>"$work/ticks.$side.$connections"
    done
    round=$((round + 1))
  done
  for side in $sides; do
    if grep -q failed "$work/wrk.$side.$connections"; then
      eval "rps_${side}_$connections=failed"
    else
      eval "rps_${side}_$connections=$(column_median "$work/wrk.$side.$connections" 1 '%.0f')"
    fi
    # CPU per request over all rounds (us), from the serving processes' ticks.
    eval "cpu_${side}_$connections=$(paste "$work/ticks.$side.$connections" "$work/wrk.$side.$connections" |
      awk -v hz="$(getconf CLK_TCK)" '$2 == "failed" { bad = 1 } { t += $1; n += $3 }
        END { if (bad || n == 0) print "failed"; else printf "%.0f", t * 1000000 / hz / n }')"
  done
done

# One stream of the 200 MiB file as fast as it goes (MiB/s, median; the
# sides take turns).
i=0
while [ "$i" -lt "$throughput_runs" ]; do
  for side in $sides; do
    curl -s --noproxy '*' -o /dev/null -w '%{speed_download}\n' "$(url "$side" track.bin)" >>"$work/speed.$side"
  done
  i=$((i + 1))
done
for side in $sides; do
  eval "speed_$side=$(median <"$work/speed.$side" | awk '{ printf "%.0f", $1 / 1048576 }')"
done

# Time to the first byte of a segment, and the whole playlist answer, each on
# a new connection (ms, median; the sides take turns).
i=0
while [ "$i" -lt "$ttfb_runs" ]; do
  for side in $sides; do
    curl -s --noproxy '*' -o /dev/null -w '%{time_starttransfer}\n' "$(url "$side" $segment)" >>"$work/ttfb.$side"
    if [ "$i" -lt "$playlist_runs" ]; then
      curl -s --noproxy '*' -o /dev/null -w '%{time_total}\n' "$(url "$side" playlist.m3u8)" >>"$work/list.$side"
    fi
  done
  i=$((i + 1))
done
for side in $sides; do
  eval "ttfb_$side=$(median <"$work/ttfb.$side" | awk '{ printf "%.3f", $1 * 1000 }')"
  eval "list_$side=$(median <"$work/list.$side" | awk '{ printf "%.3f", $1 * 1000 }')"
done

# The rewriting alone, in-process (ms, median of 5 repetitions).
"$build/bin/melvra_stream_playlist_bench" --benchmark_filter='/5000$' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/rewrite.csv" --benchmark_out_format=csv \
  >/dev/null 2>"$work/rewrite.err" || { cat "$work/rewrite.err" >&2; exit 2; }
rewrite=$(awk -F, '$1 ~ /RewritePlaylist\/5000_median/ { printf "%.3f", $3 / 1000 }' "$work/rewrite.csv")
resolve=$(awk -F, '$1 ~ /ResolveSegmentNames\/5000_median/ { printf "%.3f", $3 / 1000 }' "$work/rewrite.csv")

# ---- the table --------------------------------------------------------------

rows=$work/rows
: >"$rows"
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }
# pass when the awk condition on a, b holds; "failed" figures fail.
judge() {  # condition a b
  case "$2 $3" in *failed*) echo FAIL; return ;; esac
  awk -v a="$2" -v b="$3" "BEGIN { print ($1) ? \"pass\" : \"FAIL\" }"
}
for connections in 1 8 32; do
  eval "d=\$rps_direct_$connections n=\$rps_nginx_$connections o=\$rps_ours_$connections"
  row "segment req/s, $connections conn" "$d" "$n" "$o" ">= 100% of nginx" "$(judge 'a >= b' "$o" "$n")"
done
for connections in 1 8 32; do
  eval "d=\$cpu_direct_$connections n=\$cpu_nginx_$connections o=\$cpu_ours_$connections"
  row "CPU us per segment, $connections conn" "$d" "$n" "$o" "<= nginx" "$(judge 'a <= b' "$o" "$n")"
done
row "single stream MiB/s" "$speed_direct" "$speed_nginx" "$speed_ours" ">= direct/2" \
  "$(judge 'a >= 0.5 * b' "$speed_ours" "$speed_direct")"
# The time added over direct, against nginx's plus 0.1 ms.
row "first byte ms (median)" "$ttfb_direct" "$ttfb_nginx" "$ttfb_ours" "<= nginx + 0.1 ms" \
  "$(judge 'a <= b + 0.1' "$ttfb_ours" "$ttfb_nginx")"
row "RSS growth MiB, $slow_readers slow readers" "$rss_direct" "$rss_nginx" "$rss_ours" "< 16 MiB" \
  "$(judge 'a < 16' "$rss_ours" 0)"
row "5,000-line playlist rewrite ms" "-" "-" "$rewrite" "<= 1 ms" "$(judge 'a <= 1' "$rewrite" 0)"
row "  of which resolving segment names" "-" "-" "$resolve" "(shown only)" "-"
row "5,000-line playlist answer ms" "$list_direct" "$list_nginx" "$list_ours" "<= 2 ms" \
  "$(judge 'a <= 2' "$list_ours" 0)"

echo
echo "stream proxy ($workers workers and lanes) beside nginx ($workers workers, ${read_kib} KiB reads like ours)," \
  "both in front of one nginx origin ($origin_workers workers)"
echo "load average at the start: $load_start, at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"
awk -F'\t' '
  BEGIN { printf "%-36s %10s %10s %10s  %-17s %s\n", "measure", "direct", "nginx", "ours", "goal", "result" }
  { printf "%-36s %10s %10s %10s  %-17s %s\n", $1, $2, $3, $4, $5, $6 }' "$rows"
echo "slow readers' mean rate, KiB/s (set to $slow_rate_kib):" \
  "direct $slow_rate_direct, nginx $slow_rate_nginx, ours $slow_rate_ours"
# For bench/run.sh's table: measure, ours (beside nginx where it has one), goal, result.
if [ -n "${MELVRA_BENCH_ROWS:-}" ]; then
  awk -F'\t' '{ printf "%s\t%s%s\t%s\t%s\n", $1, $4, ($3 == "-" ? "" : " (nginx " $3 ")"), $5, $6 }' "$rows" \
    >>"$MELVRA_BENCH_ROWS"
fi
if grep -q 'FAIL$' "$rows"; then exit 1; fi
