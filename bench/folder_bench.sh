#!/usr/bin/env bash
# qvshrink's folder mode with and without per-title settings, on a dvdauthor disc made once and
# cached (never committed): one title set whose VTS_01_1.VOB holds two titles, a 60 s one in three
# chapters (the main title) and a 20 s one, 720x576 IPB (GOP 12, 2 B) at 6 Mbit/s from ffmpeg with
# temporal noise, AC-3 audio.
#
# Each run: CPU time (user + sys) and peak memory of the whole process from /usr/bin/time, the least
# of REPS runs, and the summary's lines per title (bytes and video in and out, factor). Runs: -f 1.5
# alone; with --title-factor 2=3 (the requantiser starts again at title 2); with --still 2; -s 40M
# alone and with --extras 2.5 (the passes it takes, the factor the main title gets).
# No assertions: the script prints figures from one run side by side.
#
# Usage: bench/folder_bench.sh [path/to/qvshrink]
#   QVSLIM_BENCH_DIR  where the disc is cached and outputs go (default /tmp/qvslim-folder-bench)
#   REPS              runs of each command (default 3)
set -euo pipefail

shrink=${1:-build/qvshrink}
[[ -x $shrink ]] || { echo "no qvshrink at $shrink" >&2; exit 1; }
shrink=$(cd "$(dirname "$shrink")" && pwd)/$(basename "$shrink")
work=${QVSLIM_BENCH_DIR:-/tmp/qvslim-folder-bench}
reps=${REPS:-3}
mkdir -p "$work"
cd "$work"

if [[ ! -f disc/VIDEO_TS/VIDEO_TS.IFO ]]; then
  rm -rf disc
  src() { echo "testsrc2=size=720x576:rate=25,noise=alls=$1:allf=t"; }
  video="-threads 1 -c:v mpeg2video -b:v 6M -maxrate 9M -bufsize 1835k -g 12 -bf 2 -aspect 4:3"
  ffmpeg -nostdin -v error -y -f lavfi -i "$(src 12)" -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 $video -c:a ac3 -b:a 192k -f dvd a.mpg
  ffmpeg -nostdin -v error -y -f lavfi -i "$(src 8)" -f lavfi -i sine=frequency=660:sample_rate=48000 \
    -t 20 $video -c:a ac3 -b:a 192k -f dvd b.mpg
  cat >dvd.xml <<'XML'
<dvdauthor dest="disc">
<vmgm/>
<titleset><titles>
  <pgc><vob file="a.mpg" chapters="0,00:00:20.000,00:00:40.000"/></pgc>
  <pgc><vob file="b.mpg"/></pgc>
</titles></titleset>
</dvdauthor>
XML
  VIDEO_FORMAT=PAL dvdauthor -x dvd.xml >/dev/null 2>dvdauthor.log
  rm -f a.mpg b.mpg
fi
echo "disc: $(du -b -s disc/VIDEO_TS | cut -f1) bytes; qvshrink $shrink; least of $reps runs"

run() {
  local best_cpu="" best_mem="" log=$work/run.log
  for ((i = 0; i < reps; ++i)); do
    rm -rf out
    /usr/bin/time -f "%U %S %M" -o time.txt "$shrink" "$@" -i disc -o out 2>"$log" ||
      { cat "$log" >&2; exit 1; }
    read -r user sys mem <time.txt
    local cpu
    cpu=$(echo "$user + $sys" | bc)
    if [[ -z $best_cpu ]] || (($(echo "$cpu < $best_cpu" | bc))); then best_cpu=$cpu; fi
    if [[ -z $best_mem ]] || ((mem < best_mem)); then best_mem=$mem; fi
  done
  printf '%-34s cpu %6.2f s  peak %6.1f MiB\n' "$*" "$best_cpu" "$(echo "$best_mem / 1024" | bc -l)"
  tr '\r' '\n' <"$log" | grep -E '^\[qvshrink\] ( +title|[0-9])' | sed 's/^/    /'
}

run -f 1.5
run -f 1.5 --title-factor 2=3
run -f 1.5 --still 2
run -s 40M
run -s 40M --extras 2.5
rm -rf out run.log time.txt
