#!/bin/sh
# Makes the fixtures of what qvshrink keeps of a container in OUTDIR: short clips with the
# features that a plain remux loses, and a stream for the size search of -s. Usage:
# make_remux.sh OUTDIR
set -eu

out=${1:?usage: make_remux.sh OUTDIR}
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"

. "$here/../support/ffmpeg.sh"  # ff: ffmpeg with one encoder thread
sd="testsrc2=size=352x576:rate=25,noise=alls=12:allf=t"  # the smallest size qvslim requantises
video="-c:v mpeg2video -b:v 3M -g 12 -bf 2"

# HD video, which qvslim passes through, in a transport stream with sparse tables (PAT and SDT
# every 5 s), so that a remux with the muxer's defaults comes out larger than the input.
ff -f lavfi -i "testsrc2=size=1920x1088:rate=25" -f lavfi -i sine -t 0.24 -c:v mpeg2video \
  -b:v 8M -g 12 -bf 2 -c:a mp2 -pat_period 5 -sdt_period 5 -f mpegts hd_sparse.ts

# A transport stream of 192-byte packets (a 4-byte time code before each 188-byte packet).
ff -f lavfi -i "$sd" -f lavfi -i sine -t 0.5 $video -c:a mp2 -mpegts_m2ts_mode 1 -f mpegts \
  clip.m2ts

# Three programs, each with its own service name and provider, program number and PIDs.
ff -f lavfi -i "$sd" -f lavfi -i sine=frequency=300 -f lavfi -i "$sd" \
  -f lavfi -i sine=frequency=500 -f lavfi -i "$sd" -f lavfi -i sine=frequency=700 -t 0.5 \
  -map 0 -map 1 -map 2 -map 3 -map 4 -map 5 $video -c:a mp2 \
  -program program_num=101:title=One:st=0:st=1 -program program_num=202:title=Two:st=2:st=3 \
  -program program_num=303:title=Three:st=4:st=5 \
  -streamid 0:0x201 -streamid 1:0x202 -streamid 2:0x301 -streamid 3:0x302 -streamid 4:0x401 \
  -streamid 5:0x402 -metadata:p:0 service_provider=ProviderA \
  -metadata:p:1 service_provider=ProviderB -metadata:p:2 service_provider=ProviderC \
  -f mpegts programs.ts

# ffmpeg's own PIDs (video 0x100, where an M2TS muxer puts its PMT), and video on 0x1000 (where a
# transport stream muxer puts its first PMT), its PMT moved out of the way.
ff -f lavfi -i "$sd" -f lavfi -i sine -t 0.5 $video -c:a mp2 -f mpegts pid100.ts
ff -f lavfi -i "$sd" -f lavfi -i sine -t 0.5 $video -c:a mp2 -streamid 0:0x1000 -streamid 1:0x1001 \
  -mpegts_pmt_start_pid 0x1500 -f mpegts pid1000.ts

# Audio that a transport stream carries only as private data: DVD LPCM in a program stream, and
# PCM in a QuickTime file.
ff -f lavfi -i "$sd" -f lavfi -i sine -t 0.5 $video -c:a pcm_s16be -f vob lpcm.vob
ff -f lavfi -i "$sd" -f lavfi -i sine -t 0.5 $video -c:a pcm_s16le -f mov pcm.mov

# Matroska from mkvmerge: a video track with its DefaultDuration, audio, and two attachments (a
# font of any bytes and a text file).
ff -f lavfi -i "$sd" -t 0.5 $video -f mpeg2video v.m2v
ff -f lavfi -i sine -t 0.5 -c:a mp2 a.mp2
head -c 3000 /dev/zero | tr '\0' 'F' > font.ttf
printf 'Notes on this clip\n' > notes.txt
mkvmerge -q -o attachments.mkv --default-duration 0:25fps v.m2v a.mp2 \
  --attachment-mime-type application/x-truetype-font --attach-file font.ttf \
  --attachment-mime-type text/plain --attach-file notes.txt
rm -f v.m2v a.mp2 font.ttf notes.txt

# A program stream of mpeg2enc's video (mplex, generic MPEG-2), whose requantised size barely
# moves below factor 1.15 and then falls towards a floor not far below: hard for -s to aim at.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=352x480:rate=30000/1001,noise=alls=10:allf=t" \
  -t 5 -pix_fmt yuv420p -f yuv4mpegpipe - | mpeg2enc -v 0 -f 3 -b 4000 -o m2e.m2v
ff -f lavfi -i sine -t 5 -c:a mp2 -b:a 192k m2e.mp2
mplex -v 0 -f 3 -o mpeg2enc.mpg m2e.m2v m2e.mp2
rm -f m2e.m2v m2e.mp2
