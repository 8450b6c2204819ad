#!/bin/sh
# Makes the container fixtures of the qvshrink suite in OUTDIR: four-second clips of moving, noisy
# video (ffmpeg's mpeg2video) with audio, in four muxers' files. Usage: make_containers.sh OUTDIR
set -eu

out=${1:?usage: make_containers.sh OUTDIR}
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"

. "$here/../support/ffmpeg.sh"  # ff: ffmpeg with one encoder thread
pal="testsrc2=size=720x576:rate=25,noise=alls=12:allf=t"
ntsc="testsrc2=size=720x480:rate=30000/1001,noise=alls=10:allf=t"
tone() { echo "sine=frequency=$1:sample_rate=48000"; }
video="-c:v mpeg2video -b:v 6M -maxrate 9M -bufsize 1835k -g 12 -bf 2"

# DVD VOB from ffmpeg's dvd muxer (with its NAV packets): MPEG-2, AC-3 and MPEG audio.
ff -f lavfi -i "$pal" -f lavfi -i "$(tone 440)" -f lavfi -i "$(tone 660)" -t 4 \
  -map 0:v -map 1:a -map 2:a $video -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k \
  -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra -f dvd dvd.vob

# Program stream from mjpegtools' mplex (generic MPEG-2, -f 3) of an elementary video and MPEG
# audio stream; the sync offset gives the first I picture time to arrive.
ff -f lavfi -i "$ntsc" -t 4 $video -f mpeg2video mplex_in.m2v
ff -f lavfi -i "$(tone 550)" -t 4 -c:a mp2 -b:a 224k -f mp2 mplex_in.mp2
mplex -v 0 -f 3 -O 300ms -o mplex.mpg mplex_in.m2v mplex_in.mp2
rm -f mplex_in.m2v mplex_in.mp2

# Transport stream of two clips joined: the first starts at a PTS of 10 s, the second jumps to 40 s.
ff -f lavfi -i "$pal" -f lavfi -i "$(tone 440)" -t 3 $video -c:a mp2 -b:a 192k \
  -output_ts_offset 10 -muxdelay 0 -muxpreload 0 -f mpegts clip1.ts
ff -f lavfi -i "$pal" -f lavfi -i "$(tone 880)" -t 3 $video -c:a mp2 -b:a 192k \
  -output_ts_offset 40 -muxdelay 0 -muxpreload 0 -f mpegts clip2.ts
cat clip1.ts clip2.ts > joined.ts
rm -f clip1.ts clip2.ts

# Matroska with AC-3 audio, a language, a chapter and a title.
printf ';FFMETADATA1\ntitle=Test clip\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=4000\ntitle=Two\n' > chapters.txt
ff -f lavfi -i "$pal" -f lavfi -i "$(tone 330)" -i chapters.txt -t 4 -map 0:v -map 1:a \
  -map_metadata 2 -map_chapters 2 $video -c:a ac3 -b:a 192k -metadata:s:a:0 language=ger \
  -f matroska clip.mkv
rm -f chapters.txt

# A transport stream whose AC-3 starts 7 s in (as after a PMT change in a broadcast recording):
# FFmpeg's usual analysis of 5 s or 5 MB finds no parameters for it.
ff -f lavfi -i "testsrc2=size=352x576:rate=25,noise=alls=12:allf=t" -itsoffset 7 \
  -f lavfi -i "$(tone 550)" -t 9 -map 0:v -map 1:a -c:v mpeg2video -b:v 8M -maxrate 9M \
  -bufsize 1835k -g 12 -bf 2 -c:a ac3 -b:a 192k -f mpegts late_audio.ts

# Video that qvslim passes through (pictures unchanged): MPEG-1 in an MPEG-1 program stream, and
# an HD size in a transport stream.
ff -f lavfi -i "testsrc2=size=352x288:rate=25" -f lavfi -i "$(tone 440)" -t 1 -c:v mpeg1video \
  -b:v 1M -c:a mp2 -f mpeg mpeg1.mpg
ff -f lavfi -i "testsrc2=size=1920x1088:rate=25" -t 0.24 -c:v mpeg2video -b:v 8M -g 12 -bf 2 \
  -f mpegts hd.ts

# A file without video, for the failure cases.
ff -f lavfi -i "$(tone 440)" -t 1 -c:a mp2 -f mp2 audio_only.mp2
