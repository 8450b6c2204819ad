#!/bin/sh
# Makes the timestamp fixtures of the qvshrink suite in OUTDIR: short clips, and copies of them
# whose timestamps were damaged or that start where a remuxer is tempted to move them.
# Usage: make_timestamps.sh OUTDIR
set -eu

out=${1:?usage: make_timestamps.sh OUTDIR}
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"

. "$here/../support/ffmpeg.sh"  # ff: ffmpeg with one encoder thread
pal="testsrc2=size=720x576:rate=25,noise=alls=12:allf=t"
tone() { echo "sine=frequency=$1:sample_rate=48000"; }
video="-c:v mpeg2video -b:v 6M -maxrate 9M -bufsize 1835k -g 12 -bf 2"

# damage FILE STREAM N XOR: XORs XOR into the 33-bit PTS (and DTS) of the N-th PES packet (from 0)
# with a PTS of one stream, in place. STREAM is a stream_id in hex for a program stream (bd for
# private_stream_1), or pid=N for a transport stream (ISO/IEC 13818-1, 2.4.3.6 and 2.4.3.7).
damage() {
  python3 - "$@" <<'PY'
import sys

def field(b, at):
    return ((b[at] >> 1 & 7) << 30) | b[at + 1] << 22 | (b[at + 2] >> 1) << 15 | \
        b[at + 3] << 7 | b[at + 4] >> 1

def put(b, at, v):
    b[at] = (b[at] & 0xF1) | (v >> 30 & 7) << 1
    b[at + 1:at + 5] = bytes([v >> 22 & 255, (v >> 15 & 127) << 1 | 1, v >> 7 & 255,
                              (v & 127) << 1 | 1])

def has_pts(b, at):
    return b[at:at + 3] == b'\0\0\1' and b[at + 6] & 0xC0 == 0x80 and b[at + 7] >> 6 >= 2

path, stream, n, xor = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4], 0)
b = bytearray(open(path, 'rb').read())
starts = []
if stream.startswith('pid='):
    pid = int(stream[4:], 0)
    for at in range(0, len(b) - 187, 188):
        if (b[at + 1] & 0x1F) << 8 | b[at + 2] == pid and b[at + 1] & 0x40:
            starts.append(at + 4 + (1 + b[at + 4] if b[at + 3] & 0x20 else 0))
else:
    at = b.find(b'\0\0\1')
    while at >= 0:
        if b[at + 3] == int(stream, 16):
            starts.append(at)
        at = b.find(b'\0\0\1', at + 4)
at = [s for s in starts if has_pts(b, s)][n]
for f in range(b[at + 7] >> 6 == 3 and 2 or 1):
    put(b, at + 9 + 5 * f, field(b, at + 9 + 5 * f) ^ xor)
open(path, 'wb').write(b)
PY
}

# later FILE SECONDS: moves every SCR, PTS and DTS of a program stream by SECONDS, in place, as a
# later part of a title (VTS_01_2.VOB) continues the clock of the one before it (2.5.3.4, 2.4.3.7).
later() {
  python3 - "$@" <<'PY'
import sys

def shift(b, at, scr, d):
    if scr:
        v = (b[at] >> 3 & 7) << 30 | (b[at] & 3) << 28 | b[at + 1] << 20 | \
            (b[at + 2] >> 3) << 15 | (b[at + 2] & 3) << 13 | b[at + 3] << 5 | b[at + 4] >> 3
        v = (v + d) % (1 << 33)
        b[at] = (b[at] & 0xC4) | (v >> 30 & 7) << 3 | (v >> 28 & 3)
        b[at + 1], b[at + 3] = v >> 20 & 255, v >> 5 & 255
        b[at + 2] = (b[at + 2] & 4) | (v >> 15 & 31) << 3 | (v >> 13 & 3)
        b[at + 4] = (b[at + 4] & 7) | (v & 31) << 3
    else:
        v = (b[at] >> 1 & 7) << 30 | b[at + 1] << 22 | (b[at + 2] >> 1) << 15 | \
            b[at + 3] << 7 | b[at + 4] >> 1
        v = (v + d) % (1 << 33)
        b[at] = (b[at] & 0xF1) | (v >> 30 & 7) << 1
        b[at + 1:at + 5] = bytes([v >> 22 & 255, (v >> 15 & 127) << 1 | 1, v >> 7 & 255,
                                  (v & 127) << 1 | 1])

path, d = sys.argv[1], round(float(sys.argv[2]) * 90000)
b = bytearray(open(path, 'rb').read())
at = 0
while at + 6 <= len(b):
    if b[at:at + 3] != b'\0\0\1':
        at += 1
    elif b[at + 3] == 0xBA:
        shift(b, at + 4, True, d)
        at += 14 + (b[at + 13] & 7)
    else:
        if b[at + 3] in (0xBD, 0xC0, 0xE0) and b[at + 7] >> 6 >= 2:
            shift(b, at + 9, False, d)
            if b[at + 7] >> 6 == 3:
                shift(b, at + 14, False, d)
        at += 6 + (b[at + 4] << 8 | b[at + 5])
open(path, 'wb').write(b)
PY
}

# One AC-3 PTS with bit 32 flipped, 1 s into a DVD VOB; one MP2 PTS so, 2 s into a transport
# stream. The clean files are kept beside them.
ff -f lavfi -i "$pal" -f lavfi -i "$(tone 440)" -f lavfi -i "$(tone 660)" -t 3 \
  -map 0:v -map 1:a -map 2:a $video -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k -f dvd clean.vob
cp clean.vob wild_ac3.vob
damage wild_ac3.vob bd 10 0x100000000
ff -f lavfi -i "$pal" -f lavfi -i "$(tone 440)" -t 3 $video -c:a mp2 -b:a 192k -f mpegts clean.ts
cp clean.ts wild_mp2.ts
damage wild_mp2.ts pid=0x101 10 0x100000000

# Where a remuxer is tempted to move the start: a later part of a DVD title (ffmpeg's dvd muxer
# with its NAV packets, its clock moved on to 1,269.27 s), a program stream from mplex that starts
# below the dvd muxer's preload, and a transport stream whose clock wraps past 2^33 after 1.3 s.
cp clean.vob part2.vob
later part2.vob 1268.77
ff -f lavfi -i "$pal" -t 3 -c:v mpeg2video -b:v 4M -maxrate 7M -bufsize 1835k -g 12 -bf 2 \
  -f mpeg2video mplex_in.m2v
ff -f lavfi -i "$(tone 550)" -t 3 -c:a ac3 -b:a 192k -f ac3 mplex_in.ac3
mplex -v 0 -f 8 -O 100ms -o mplex_dvd.vob mplex_in.m2v mplex_in.ac3
rm -f mplex_in.m2v mplex_in.ac3
ff -i clean.ts -map 0 -c copy -output_ts_offset 95441 -f mpegts wraps.ts

# A 4:2:2 program stream whose AC-3 frame 11 starts 4 bytes before the end of its PES packet, too
# few for the parser to see its header there (ffmpeg's vob muxer; at 320 kbit/s it happens early).
# Eight encoder threads (the packet sizes that make the split; one thread makes none).
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25,format=yuv422p" \
  -f lavfi -i "$(tone 440)" -t 3 -map 0:v -map 1:a -c:v mpeg2video -pix_fmt yuv422p -b:v 3M \
  -maxrate 50M -bufsize 3M -g 12 -bf 2 -c:a ac3 -b:a 320k -muxrate 60M -threads 8 -f vob \
  split_ac3.vob

# damage_picture FILE N: flips a bit of the picture start code (00 00 01 00 -> 00 00 03 00) of the
# N-th video packet (from 0) of FILE, in place, found from ffprobe's packet positions.
damage_picture() {
  python3 - "$@" <<'PY'
import json, subprocess, sys

path, n = sys.argv[1], int(sys.argv[2])
probe = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v', '-show_entries',
                        'packet=pos,size', '-of', 'json', path], capture_output=True, check=True)
packet = json.loads(probe.stdout)['packets'][n]
pos, size = int(packet['pos']), int(packet['size'])
b = bytearray(open(path, 'rb').read())
at = b.find(b'\0\0\1\0', pos, pos + size + size // 8 + 188)  # a transport stream's headers too
assert at >= 0, 'no picture start code in packet %d' % n
b[at + 2] ^= 2
open(path, 'wb').write(b)
PY
}

# One second of video with B pictures (decode order I P B B P B ...) in Matroska, which stores
# only pts, and in a transport stream; copies whose P picture (video packet 4) or B picture
# (packet 5) has lost its picture start code.
for ext in mkv ts; do
  ff -f lavfi -i "testsrc2=size=352x576:rate=25,noise=alls=12:allf=t" -t 1 -c:v mpeg2video \
    -b:v 4M -maxrate 6M -bufsize 1835k -g 12 -bf 2 pictures.$ext
  cp pictures.$ext lost_p.$ext
  damage_picture lost_p.$ext 4
  cp pictures.$ext lost_b.$ext
  damage_picture lost_b.$ext 5
done
