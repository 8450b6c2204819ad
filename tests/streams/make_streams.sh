#!/bin/sh
# Makes the real-encoder test streams of the end-to-end suite in OUTDIR: one-second clips from
# moving, noisy lavfi sources, coded by ffmpeg's mpeg2video and mpeg1video encoders and by
# mjpegtools' mpeg2enc. Usage: make_streams.sh OUTDIR
set -eu

out=${1:?usage: make_streams.sh OUTDIR}
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"

. "$here/../support/ffmpeg.sh"  # ff: ffmpeg with one encoder thread

# Sources: lavfi test patterns with motion, plus temporal noise so that every block has detail.
pal="testsrc2=size=720x576:rate=25,noise=alls=12:allf=t"
ntsc="mandelbrot=size=720x480:rate=30000/1001,noise=alls=10:allf=t"
# Interlaced material: a 50 Hz source woven into 25 Hz frames, each field from its own instant.
pal_i="testsrc2=size=720x576:rate=50,noise=alls=12:allf=t,tinterlace=interleave_top,setfield=tff"
ntsc_i="mandelbrot=size=720x480:rate=60000/1001,noise=alls=10:allf=t,tinterlace=interleave_top,setfield=tff"

# mpeg2enc reads YUV4MPEG from a pipe: y4m SOURCE FRAMES [ffmpeg output options].
y4m() {
  src=$1 n=$2
  shift 2
  ff -f lavfi -i "$src" -frames:v "$n" -pix_fmt yuv420p "$@" -f yuv4mpegpipe -
}

# ffmpeg mpeg2video: progressive I/P/B.
ff -f lavfi -i "$pal" -frames:v 25 -c:v mpeg2video -b:v 9M -maxrate 12M -bufsize 1835k -g 12 -bf 2 ff_pal.m2v
ff -f lavfi -i "$ntsc" -frames:v 30 -c:v mpeg2video -b:v 8M -maxrate 11M -bufsize 1835k -g 15 -bf 2 ff_ntsc.m2v
ff -f lavfi -i "testsrc2=size=352x576:rate=25,noise=alls=12:allf=t" -frames:v 25 -c:v mpeg2video -b:v 5M -g 12 -bf 2 ff_352x576.m2v
# Interlaced frame pictures with field DCT and field motion.
ff -f lavfi -i "$pal_i" -frames:v 25 -c:v mpeg2video -flags +ildct+ilme -top 1 -b:v 9M -maxrate 12M -bufsize 1835k -g 12 -bf 2 ff_interlaced.m2v
# intra_vlc_format 1, non-linear quantiser scale, alternate scan.
ff -f lavfi -i "$pal" -frames:v 25 -c:v mpeg2video -intra_vlc 1 -non_linear_quant 1 -alternate_scan 1 -qmax 28 -b:v 5M -g 12 -bf 2 ff_b15_nonlinear.m2v
# High rate with the finest quantiser allowed: large, escape-coded levels.
ff -f lavfi -i "$pal" -frames:v 25 -c:v mpeg2video -qmin 1 -b:v 15M -maxrate 15M -bufsize 1835k -g 12 -bf 2 ff_high_rate.m2v
# Streams that pass unchanged: a picture size outside 352..720 x 480..576, and MPEG-1.
ff -f lavfi -i "testsrc2=size=1920x1088:rate=25,noise=alls=8:allf=t" -frames:v 6 -c:v mpeg2video -b:v 5M -g 12 -bf 2 ff_1920x1088.m2v
ff -f lavfi -i "testsrc2=size=352x576:rate=25,noise=alls=12:allf=t" -frames:v 25 -c:v mpeg1video -b:v 2M -g 12 -bf 2 ff_mpeg1.m1v
# 4:2:2 (4:2:2 profile): the settings of ff_pal, ff_interlaced and ff_b15_nonlinear.
ff -f lavfi -i "$pal" -frames:v 25 -pix_fmt yuv422p -c:v mpeg2video -b:v 9M -maxrate 12M -bufsize 1835k -g 12 -bf 2 ff_422.m2v
ff -f lavfi -i "$pal_i" -frames:v 25 -pix_fmt yuv422p -c:v mpeg2video -flags +ildct+ilme -top 1 -b:v 9M -maxrate 12M -bufsize 1835k -g 12 -bf 2 ff_422_interlaced.m2v
ff -f lavfi -i "$pal" -frames:v 25 -pix_fmt yuv422p -c:v mpeg2video -intra_vlc 1 -non_linear_quant 1 -alternate_scan 1 -qmax 28 -b:v 5M -g 12 -bf 2 ff_422_b15_nonlinear.m2v
# MPEG-1 parts that follow MPEG-2 ones in one stream, and an HD MPEG-2 part of 1080 lines.
ff -f lavfi -i "$pal" -frames:v 12 -c:v mpeg1video -b:v 4M -g 12 -bf 2 ff_mpeg1_pal.m1v
ff -f lavfi -i "mandelbrot=size=352x480:rate=30000/1001,noise=alls=10:allf=t" -frames:v 12 -c:v mpeg1video -b:v 2M -g 12 -bf 2 ff_mpeg1_352x480.m1v
ff -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=8:allf=t" -frames:v 3 -c:v mpeg2video -b:v 5M -g 12 -bf 2 ff_1920x1080.m2v

# mjpegtools mpeg2enc (-I 2, field pictures, is left out: it crashes in this version). The four
# encodes run two at a time; mpeg2enc is single-threaded and slow.
m2e_dvd() { # DVD profile (-f 8) with two B pictures per reference
  y4m "$pal" 25 | mpeg2enc -v 0 -f 8 -R 2 -o m2e_dvd.m2v
}
m2e_cif() { # 352x480, generic MPEG-2
  y4m "mandelbrot=size=352x480:rate=30000/1001,noise=alls=10:allf=t" 30 |
    mpeg2enc -v 0 -f 3 -b 3000 -R 2 -o m2e_352x480.m2v
}
m2e_interlaced() { # interlaced frame pictures: field DCT and field motion
  y4m "$pal_i" 25 -field_order tt | mpeg2enc -v 0 -f 3 -b 9000 -I 1 -R 2 -o m2e_interlaced.m2v
}
m2e_dual_prime() { # dual-prime motion in frame pictures, which allows no B pictures
  y4m "$ntsc_i" 25 -field_order tt |
    mpeg2enc -v 0 -f 3 -b 9000 -I 1 --dualprime-mpeg2 -R 0 -o m2e_dual_prime.m2v
}
for pair in "m2e_dvd m2e_cif" "m2e_interlaced m2e_dual_prime"; do
  set -- $pair
  $1 &
  first=$!
  $2
  wait $first
done
