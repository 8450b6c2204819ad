#!/bin/bash
# Makes the fuzz seed corpus in OUTDIR: short streams of several coding kinds, cuts of them, each
# prefixed with the settings byte that the fuzz target reads first (see fuzz_stream.cc).
#   bash fuzz/make_seeds.sh OUTDIR
set -euo pipefail
out=${1:?usage: make_seeds.sh OUTDIR}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

src="testsrc2=size=352x480:rate=30000/1001,noise=alls=3:allf=t"
ff=(ffmpeg -hide_banner -loglevel error -y -threads 1)

# MPEG-2 frame pictures with B pictures (linear quantiser, Table B-14 intra codes, zigzag scan).
"${ff[@]}" -f lavfi -i "$src" -frames:v 7 -c:v mpeg2video -g 6 -bf 2 -q:v 8 \
  -bitexact -f mpeg2video "$tmp/frame.m2v"
# Interlaced frame pictures: field DCT and field motion, Table B-15, non-linear quantiser,
# alternate scan, 352x576.
"${ff[@]}" -f lavfi -i "testsrc2=size=352x576:rate=25,noise=alls=3:allf=t" -frames:v 6 \
  -c:v mpeg2video -g 6 -bf 2 -q:v 8 -flags +ilme+ildct -intra_vlc 1 -non_linear_quant 1 -qmax 28 \
  -alternate_scan 1 -bitexact -f mpeg2video "$tmp/interlaced.m2v"
# A second encoder: mpeg2enc, interlaced frame pictures, non-linear quantiser (its per-field
# coding, -I 2, crashes in the installed version).
"${ff[@]}" -f lavfi -i "$src" -vf setfield=tff -frames:v 6 -pix_fmt yuv420p \
  -f yuv4mpegpipe "$tmp/in.y4m"
mpeg2enc -v 0 -f 3 -I 1 -b 1000 -g 6 -G 6 -o "$tmp/mjpeg.m2v" <"$tmp/in.y4m" >/dev/null 2>&1
# MPEG-1: no picture coding extension, so the byte-level model must hold exactly.
"${ff[@]}" -f lavfi -i "$src" -frames:v 5 -c:v mpeg1video -g 4 -bf 1 -q:v 8 \
  -bitexact -f mpeg1video "$tmp/mpeg1.m1v"

# seed NAME SETTINGS FILE [BYTES]: the settings byte, then the file (or its first BYTES bytes).
seed() {
  local name=$1 settings=$2 file=$3 bytes=${4:-}
  {
    printf "\\x$settings"
    if [ -n "$bytes" ]; then head -c "$bytes" "$file"; else cat "$file"; fi
  } >"$out/$name"
}

# Settings byte: 0x80 byte-stuffing removal; low 3 bits factor (1 = 1.25, 6 = 900); bits 3-5
# counter preset (0 fresh, 1 I slices requantised, 2 and 3 P blocks shortened).
seed frame 81 "$tmp/frame.m2v"
seed frame_p 91 "$tmp/frame.m2v"
seed frame_i_nostuff 0e "$tmp/frame.m2v"
seed interlaced 81 "$tmp/interlaced.m2v"
seed interlaced_p 99 "$tmp/interlaced.m2v"
seed mjpeg 81 "$tmp/mjpeg.m2v"
seed mjpeg_i 8e "$tmp/mjpeg.m2v"
seed mpeg1 81 "$tmp/mpeg1.m1v"
seed mpeg1_nostuff 00 "$tmp/mpeg1.m1v"
# Cuts: inside a header near the start, and inside slices further on.
seed cut_header 81 "$tmp/frame.m2v" 30
seed cut_frame 81 "$tmp/frame.m2v" $(( $(stat -c %s "$tmp/frame.m2v") / 3 ))
seed cut_interlaced 89 "$tmp/interlaced.m2v" $(( $(stat -c %s "$tmp/interlaced.m2v") / 2 + 7 ))
seed cut_mjpeg 81 "$tmp/mjpeg.m2v" $(( $(stat -c %s "$tmp/mjpeg.m2v") * 2 / 3 + 1 ))

for f in "$out"/*; do
  if [ "$(stat -c %s "$f")" -gt 204800 ]; then
    echo "make_seeds.sh: $f is larger than 200 KB" >&2
    exit 1
  fi
done
