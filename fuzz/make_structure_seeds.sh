#!/bin/bash
# Seeds of the structures target (fuzz_structures.cc) from a DVD-Video folder: its IFOs, some of
# its packs (NAV packs and others, with sectors after them for the rewrite), the video of a VOBU,
# a piece of a VOB for the clock mover, and a run of timestamps.
#   make_structure_seeds.sh VIDEO_TS OUTDIR
set -euo pipefail
ts=${1:?usage: make_structure_seeds.sh VIDEO_TS OUTDIR}
out=${2:?usage: make_structure_seeds.sh VIDEO_TS OUTDIR}
mkdir -p "$out"
python3 - "$ts" "$out" <<'PY'
import glob, os, struct, sys
ts, out = sys.argv[1], sys.argv[2]
n = 0
def seed(kind, data):
    global n
    with open(os.path.join(out, "s%03d" % n), "wb") as f:
        f.write(bytes([kind]) + data)
    n += 1
for ifo in sorted(glob.glob(os.path.join(ts, "*.IFO"))):
    data = open(ifo, "rb").read()
    if os.path.basename(ifo).startswith("VIDEO_TS"):
        seed(2, data)
    else:
        seed(1, bytes([16]) + bytes([4] * 16) + data)
for vob in sorted(glob.glob(os.path.join(ts, "VTS_*_1.VOB"))):
    data = open(vob, "rb").read()
    packs = [data[i:i + 2048] for i in range(0, len(data) - 2047, 2048)]
    nav = [p for p in packs if p[14:18] == b"\x00\x00\x01\xbb"][:4]
    other = [p for p in packs if p[14:18] != b"\x00\x00\x01\xbb"][:4]
    for p in nav + other:
        seed(0, p + struct.pack("<8I", 4000, 0, 0, 1000, 40, 10, 20, 30))
    # The video of the first packs (PES payloads of stream 0xe0), and the first packs as they are.
    es = b""
    for p in packs[:64]:
        if p[14:18] == b"\x00\x00\x01\xe0":
            start = 14 + 9 + p[14 + 8]
            es += p[start:14 + 6 + (p[18] << 8 | p[19])]
    seed(3, es[:60000])
    seed(4, struct.pack("<IB", 90000, 2) + data[:64 * 2048])
    break
stamps = b""
for k in range(400):
    stamps += struct.pack("<BIBBB", k % 3, 3600 * k, 0, 0, 40)
seed(5, stamps)
# Pictures with B pictures (stream 2, 40 ms apart, decode order I P B B P ...) between audio
# packets, the P picture at 10 given its pts as dts as after a damaged picture header.
stamps = b""
for k in range(200):
    shown = 0 if k == 0 else k + 2 if k % 3 == 1 else k - 1
    pts, dts = 40 * shown + 1000, 40 * (k - 1) + 1000
    if k == 10:
        dts = pts
    stamps += struct.pack("<BIBBB", 2, dts, 0, pts - dts, 40)
    stamps += struct.pack("<BIBBB", 1, 40 * k + 1000, 0, 0, 40)
seed(5, stamps)
PY
