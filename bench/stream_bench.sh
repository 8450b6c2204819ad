#!/usr/bin/env bash
# Throughput and peak memory of qvslim on a long MPEG-2 stream, next to a plain copy (cat) and a
# full decode and re-encode with ffmpeg to the same output size as qvslim at factor 1.5.
#
# Usage: bench/stream_bench.sh [path/to/qvslim]
#   QVSLIM_BENCH_DIR  where the test stream is cached and outputs go
#                     (default: ${TMPDIR:-/tmp}/qvslim-stream-bench)
#   REPS              runs of each fast command; the fastest counts (default 3)
# MB means 10^6 bytes; throughput is MB of input per second of wall time.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qvslim=${1:-$repo/build/qvslim}
work=${QVSLIM_BENCH_DIR:-${TMPDIR:-/tmp}/qvslim-stream-bench}
reps=${REPS:-3}

# The stream: 720x576, 25 frames/s, B-frames, about 8 Mbit/s, noise so that the rate control has
# to spend its bits (testsrc2 alone compresses far below 8 Mbit/s).
duration=60
rate=25
stream=$work/testsrc2_noise_720x576_${duration}s_8M.m2v
min_bytes=$((50 * 1000 * 1000))

die() {
  echo "stream_bench: $*" >&2
  exit 1
}

[[ -x $qvslim ]] || die "no qvslim executable at '$qvslim' (give its path as the first argument)"
command -v ffmpeg >/dev/null || die "ffmpeg not found"
mkdir -p "$work"

# Peak memory and CPU time come from /usr/bin/time -v; without it, from a small getrusage helper
# built here (its report uses the same key names).
if [[ -x /usr/bin/time ]]; then
  timer=(/usr/bin/time -v -o)
  timer_name="/usr/bin/time -v"
else
  echo "stream_bench: /usr/bin/time is missing; measuring with a getrusage helper" >&2
  helper=$work/rusage_run
  if [[ ! -x $helper ]]; then
    command -v c++ >/dev/null || die "/usr/bin/time is missing and no C++ compiler to build a helper"
    c++ -O2 -x c++ -o "$helper" - <<'EOF'
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
// rusage_run REPORT COMMAND...: runs COMMAND and writes its peak RSS and CPU times to REPORT.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 2;
  FILE* f = std::fopen(argv[1], "w");
  if (f == nullptr) return 2;
  std::fprintf(f, "User time (seconds): %ld.%06ld\n", (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec);
  std::fprintf(f, "System time (seconds): %ld.%06ld\n", (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec);
  std::fprintf(f, "Maximum resident set size (kbytes): %ld\n", ru.ru_maxrss);
  std::fclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
EOF
  fi
  timer=("$helper")
  timer_name="getrusage helper"
fi

if [[ ! -s $stream ]]; then
  echo "stream_bench: generating $stream (once; cached)" >&2
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=720x576:rate=$rate,noise=alls=12:allf=t" -t "$duration" \
    -c:v mpeg2video -pix_fmt yuv420p -b:v 8M -minrate 7M -maxrate 9M -bufsize 1835k \
    -g 12 -bf 2 -f mpeg2video "$stream.part"
  mv "$stream.part" "$stream"
fi
in_bytes=$(stat -c %s "$stream")
((in_bytes >= min_bytes)) || echo "stream_bench: warning: stream is only $in_bytes bytes" >&2

# Results of the last measure call.
wall=0 cpu=0 rss_kb=0

# measure OUT_FILE COMMAND...: runs COMMAND with standard output to OUT_FILE, once.
measure_once() {
  local out=$1 report=$work/rusage.txt
  shift
  local t0 t1
  t0=$(date +%s%N)
  "${timer[@]}" "$report" "$@" >"$out" || die "command failed: $*"
  t1=$(date +%s%N)
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$report")
  rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$report")
}

# measure N OUT_FILE COMMAND...: fastest of N runs (peak RSS is the largest seen).
measure() {
  local n=$1 best_wall='' best_cpu=0 max_rss=0
  shift
  for ((i = 0; i < n; i++)); do
    measure_once "$@"
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall best_cpu=$cpu
    fi
    if ((rss_kb > max_rss)); then max_rss=$rss_kb; fi
  done
  wall=$best_wall cpu=$best_cpu rss_kb=$max_rss
}

rows=()
# row NAME OUT_FILE: one table line from the last measurement.
row() {
  local out_bytes
  out_bytes=$(stat -c %s "$2")
  rows+=("$(awk -v n="$1" -v i="$in_bytes" -v o="$out_bytes" -v w="$wall" -v c="$cpu" -v r="$rss_kb" \
    'BEGIN { printf "%-24s %9.1f %9.1f %6.1f%% %8.3f %8.2f %9.1f %9.1f", n, i / 1e6, o / 1e6,
             100 * o / i, w, c, (w > 0 ? i / 1e6 / w : 0), r / 1024 }')")
}

cat "$stream" >/dev/null # into the page cache before anything is timed

measure "$reps" "$work/cat.m2v" cat "$stream"
row "cat" "$work/cat.m2v"

for f in 1.0 1.5; do
  measure "$reps" /dev/null "$qvslim" -i "$stream" -o "$work/qvslim_$f.m2v" -f "$f"
  row "qvslim -f $f" "$work/qvslim_$f.m2v"
done

# The re-encode aims at qvslim's output size at 1.5: bit rate = its bits over the duration.
target_bytes=$(stat -c %s "$work/qvslim_1.5.m2v")
bitrate=$((target_bytes * 8 / duration))
measure 1 /dev/null ffmpeg -hide_banner -loglevel error -y -threads 1 -i "$stream" \
  -threads 1 -c:v mpeg2video -b:v "$bitrate" -g 12 -bf 2 -f mpeg2video "$work/ffmpeg_1.5.m2v"
row "ffmpeg re-encode (1 run)" "$work/ffmpeg_1.5.m2v"

echo "stream: $stream ($duration s, $((in_bytes / 1000000)) MB, 720x576 mpeg2video, B-frames)"
echo "qvslim: $qvslim; memory and CPU time by $timer_name; fastest of $reps runs unless noted"
echo "ffmpeg target bit rate: $bitrate bit/s (qvslim's output size at factor 1.5)"
printf '%-24s %9s %9s %7s %8s %8s %9s %9s\n' "run" "in MB" "out MB" "out/in" "wall s" "CPU s" \
  "MB/s in" "RSS MiB"
printf '%s\n' "${rows[@]}"
