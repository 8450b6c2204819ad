#!/bin/sh
# Runs the built qvslim on the committed sample stream and prints the sizes and their ratio.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${QVSLIM:-$top/build/qvslim}
in=$top/samples/sample.m2v
out=${TMPDIR:-/tmp}/qvslim-sample-out.m2v
"$bin" -i "$in" -o "$out" -f "${1:-1.5}"
isz=$(wc -c <"$in")
osz=$(wc -c <"$out")
awk -v i="$isz" -v o="$osz" 'BEGIN { printf "input %d bytes, output %d bytes, ratio %.3f\n", i, o, i / o }'
