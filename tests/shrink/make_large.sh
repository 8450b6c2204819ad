#!/bin/sh
# Makes the 50 MB VOB of the qvshrink target-size test in OUTDIR (the rate control needs length to
# converge): 48 s of moving, noisy video at 8 Mbit/s with AC-3 audio. Usage: make_large.sh OUTDIR
set -eu

out=${1:?usage: make_large.sh OUTDIR}
mkdir -p "$out"
cd "$out"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25,noise=alls=12:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 48 -map 0:v -map 1:a \
  -c:v mpeg2video -b:v 8M -maxrate 9M -bufsize 1835k -g 12 -bf 2 -c:a ac3 -b:a 192k \
  -threads 1 -f dvd large.vob
