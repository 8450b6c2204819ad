#!/bin/sh
# Makes samples/sample.m2v: 2 s of a synthetic 720x576 PAL source with motion and noise, coded
# by ffmpeg's mpeg2video encoder with B pictures.
set -e
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=720x576:rate=25,noise=alls=12:allf=t" -t 2 \
  -c:v mpeg2video -b:v 1200k -maxrate 2500k -bufsize 1835k -g 12 -bf 2 -threads 1 -f mpeg2video sample.m2v
