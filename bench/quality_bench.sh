#!/usr/bin/env bash
# Picture quality of qvslim's default mode and of its closed-loop mode (-Q) next to decoding and
# re-encoding with ffmpeg's mpeg2video to the same size, on short DVD-sized (720x576, 25 fps)
# streams with camera-like motion, made once and cached (never committed):
#   ff_ipb     ffmpeg, IPB (GOP 12, 2 B), 8 Mbit/s VBR: a pan over a still Mandelbrot picture
#   ff_ip      ffmpeg, IP only (GOP 60, no B), 6 Mbit/s VBR: a zoom into a textured picture
#   ff_ilace   ffmpeg, interlaced (field/frame DCT and motion), IPB, 7 Mbit/s: a fast pan at 50
#              fields a second
#   ff_cbr     ffmpeg, CBR 6 Mbit/s with stuffing, IPB (GOP 15): a still picture with a small
#              moving inset
#   m2e_ipb    mpeg2enc (DVD profile), IPB (GOP 12, 2 B), 8 Mbit/s: a zoom out of a Mandelbrot
#              picture
#   m2e_ilace  mpeg2enc -I 1 (interlaced, field/frame adaptive), IPB, 7 Mbit/s: a diagonal pan
#   m2e_dp     mpeg2enc -I 1 with dual prime, IP only (GOP 15), 6 Mbit/s: a slow pan
#   ff_static  ffmpeg, IPB (GOP 12, 2 B), 6 Mbit/s VBR: a static camera on a plain wall with faint
#              marks, one small object moving across it
#   ff_anim    ffmpeg, IPB (GOP 12, 2 B), 6 Mbit/s VBR: flat-coloured animation (hard edges,
#              large even areas) panning slowly
#   m2e_film   mpeg2enc (DVD profile), IPB (GOP 15, 2 B), 2 Mbit/s: film-like low rate, a slow
#              zoom over a soft picture with grain
# Every picture carries temporal noise, like film grain or a camera sensor's (ff_anim none).
#
# For each stream and factor F: `qvslim -f F` and `qvslim -Q -f F` (n/a while qvslim refuses
# -Q), then ffmpeg decoding the input and re-encoding it with mpeg2video to the size of the -Q
# output (the default's while -Q is n/a), with the input's GOP length, B pictures and interlace
# flags, one thread, under the DVD buffer (9.8 Mbit/s, 1835 kbit), free to go down to quantiser
# scale 1 (else easy pictures cannot take the bits of a large target): a plain one-pass encode
# and a careful two-pass one (-mbd rd -trellis 2 -cmp 2 -subcmp 2), the bit rate corrected over
# up to 3 tries until the size is within 2 % (the nearest try is kept; a miss is marked). Every
# output is decoded and compared with the decoded input by ffmpeg's psnr filter. PSNR here is
# that of the mean squared error over the pictures (as ffmpeg's summary line has it); "all" is
# over Y, Cb and Cr weighted by their samples; "worst" is the worst single picture's Y PSNR.
# CPU time is user + sys of the whole process (qvslim: least of REPS runs; a re-encode: its
# kept try, both passes for the careful one). Then each stream's size ratio at -f 900 (default
# and -Q), and a drift report on ff_ip at -f 2: Y PSNR of every picture of the first GOP, and the
# largest drop below the GOP's I picture.
# No assertions: the script prints figures from one run side by side.
#
# Usage: bench/quality_bench.sh [path/to/qvslim]
#   QVSLIM_BENCH_DIR  where the streams are cached and outputs go
#                     (default: ${TMPDIR:-/tmp}/qvslim-quality-bench)
#   STREAMS           which streams to run (default: all of the above)
#   FACTORS           which factors (default: "1.5 2 2.5 3 4")
#   REPS              runs of each qvslim command, the least CPU time counts (default 3)
# MB means 10^6 bytes.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qvslim=${1:-$repo/build/qvslim}
work=${QVSLIM_BENCH_DIR:-${TMPDIR:-/tmp}/qvslim-quality-bench}
all_streams="ff_ipb ff_ip ff_ilace ff_cbr m2e_ipb m2e_ilace m2e_dp ff_static ff_anim m2e_film"
streams=${STREAMS:-$all_streams}
factors=${FACTORS:-1.5 2 2.5 3 4}
reps=${REPS:-3}
drift_stream=ff_ip drift_factor=2

die() {
  echo "quality_bench: $*" >&2
  exit 1
}
note() { echo "quality_bench: $*" >&2; }

[[ -x $qvslim ]] || die "no qvslim executable at '$qvslim' (give its path as the first argument)"
for tool in ffmpeg ffprobe mpeg2enc awk; do
  command -v "$tool" >/dev/null || die "$tool not found (Debian: ffmpeg, mjpegtools)"
done
out_dir=$work/out
mkdir -p "$work" "$out_dir"

# ---- Streams -----------------------------------------------------------------------------------

ff=(ffmpeg -hide_banner -nostdin -loglevel error -y)
seconds=10
# Still pictures, 1440x1152 so that a 720x576 window can pan or zoom over them, held for the
# whole stream (loop) with timestamps at RATE pictures a second.
still() { # still SOURCE RATE
  echo "$1,trim=end_frame=1,loop=loop=-1:size=1,setpts=N/$2/TB"
}
mandel_a="mandelbrot=s=1440x1152:start_scale=0.02:maxiter=2000"
mandel_b="mandelbrot=s=1440x1152:start_x=-0.7453:start_y=0.1127:start_scale=0.01:maxiter=2000"
# Game-of-life debris, softened and coloured by a gradient.
texture="life=s=1440x1152:ratio=0.25:mold=12:life_color=#ffffff:death_color=#000000:mold_color=#909090,trim=start_frame=80,gblur=sigma=1.2[l];gradients=s=1440x1152:c0=#c04020:c1=#2060c0:c2=#e0c040:n=3[g];[l][g]blend=all_mode=multiply"
# A cellular automaton's triangles over testsrc2's colour bars.
cells="cellauto=s=480x384:rule=110:full=1,scale=1440:1152:flags=bicubic,gblur=sigma=1.5[c];testsrc2=s=1440x1152[t];[c][t]blend=all_mode=overlay"
# 50 progressive pictures a second woven into 25 interlaced frames, top field first.
weave="tinterlace=mode=interleave_top,setfield=tff"

declare -A file desc
for s in $all_streams; do file[$s]=$work/$s.m2v; done
desc[ff_ipb]="ffmpeg mpeg2video, IPB, 8 Mbit/s VBR, pan"
desc[ff_ip]="ffmpeg mpeg2video, IP only, 6 Mbit/s VBR, zoom"
desc[ff_ilace]="ffmpeg mpeg2video, interlaced IPB, 7 Mbit/s VBR, fast pan"
desc[ff_cbr]="ffmpeg mpeg2video, IPB, 6 Mbit/s CBR with stuffing, still + small motion"
desc[m2e_ipb]="mpeg2enc -f 8, IPB, 8 Mbit/s, zoom out"
desc[m2e_ilace]="mpeg2enc -f 8 -I 1, interlaced IPB, 7 Mbit/s, diagonal pan"
desc[m2e_dp]="mpeg2enc -f 8 -I 1 --dualprime-mpeg2, interlaced IP only, 6 Mbit/s, slow pan"
desc[ff_static]="ffmpeg mpeg2video, IPB, 6 Mbit/s VBR, static camera, small moving object"
desc[ff_anim]="ffmpeg mpeg2video, IPB, 6 Mbit/s VBR, flat-coloured animation, slow pan"
desc[m2e_film]="mpeg2enc -f 8, IPB, 2 Mbit/s, film-like low rate, slow zoom"

# Pictures for mpeg2enc go through a YUV4MPEG pipe (its interlacing tag from setfield).
to_mpeg2enc() { # to_mpeg2enc FILTERGRAPH OUT MPEG2ENC_OPTIONS...
  local graph=$1 out=$2
  shift 2
  "${ff[@]}" -f lavfi -i "$graph" -t "$seconds" -pix_fmt yuv420p -f yuv4mpegpipe - |
    mpeg2enc -v 0 -f 8 -n p -a 2 -o "$out" "$@" >/dev/null 2>&1
}

make_stream() {
  local name=$1 out=${file[$1]}
  [[ -s $out ]] && return 0
  note "making $out (once; cached)"
  # Scene cuts off: the GOPs keep the length asked for.
  local enc=(-t "$seconds" -c:v mpeg2video -pix_fmt yuv420p -sc_threshold 1000000000)
  case $name in
    ff_ipb)
      "${ff[@]}" -f lavfi -i "$(still "$mandel_a" 25),crop=720:576:x='360+340*sin(t*0.55)':y='288+270*sin(t*0.31)',noise=alls=6:allf=t" \
        "${enc[@]}" -b:v 8M -maxrate 9.8M -bufsize 1835k -g 12 -bf 2 -f mpeg2video "$out.part"
      ;;
    ff_ip)
      "${ff[@]}" -f lavfi -i "$(still "$texture" 25),zoompan=z='1+0.06*in_time':d=1:x='iw/2-iw/zoom/2+40*sin(in_time)':y='ih/2-ih/zoom/2':s=720x576:fps=25,noise=alls=5:allf=t" \
        "${enc[@]}" -b:v 6M -maxrate 9.8M -bufsize 1835k -g 60 -bf 0 -f mpeg2video "$out.part"
      ;;
    ff_ilace)
      "${ff[@]}" -f lavfi -i "$(still "$cells" 50),crop=720:576:x='40+64*t':y='288+200*sin(t*0.4)',noise=alls=4:allf=t,$weave" \
        "${enc[@]}" -b:v 7M -maxrate 9.8M -bufsize 1835k -g 12 -bf 2 -flags +ilme+ildct -top 1 \
        -f mpeg2video "$out.part"
      ;;
    ff_cbr)
      "${ff[@]}" -f lavfi -i "$(still "$mandel_b" 25),crop=720:576:x=300:y=200,noise=alls=2:allf=t[bg];testsrc2=s=160x120:r=25[fg];[bg][fg]overlay=x='400+30*sin(t)':y='300+20*t'" \
        "${enc[@]}" -b:v 6M -minrate 6M -maxrate 6M -bufsize 1835k -g 15 -bf 2 \
        -f mpeg2video "$out.part"
      ;;
    ff_static)
      "${ff[@]}" -f lavfi -i "color=c=#b8b0a0:s=720x576:r=25,drawbox=x=90:y=60:w=40:h=26:color=#aca494:t=fill,drawbox=x=430:y=380:w=18:h=70:color=#c4bcac:t=fill,drawbox=x=600:y=120:w=60:h=4:color=#a09888:t=fill,vignette=PI/5,noise=alls=3:allf=t[bg];testsrc2=s=96x72:r=25,hue=s=0.6[fg];[bg][fg]overlay=x='100+52*t':y='250+60*sin(t*0.7)'" \
        "${enc[@]}" -b:v 6M -maxrate 9.8M -bufsize 1835k -g 12 -bf 2 -f mpeg2video "$out.part"
      ;;
    ff_anim)
      "${ff[@]}" -f lavfi -i "$(still "life=s=360x288:ratio=0.3:mold=0:life_color=#e03020:death_color=#204080,trim=start_frame=40,scale=1440:1152:flags=neighbor,drawbox=x=200:y=150:w=500:h=300:color=#f0d040:t=fill,drawbox=x=800:y=600:w=300:h=400:color=#30a050:t=fill" 25),crop=720:576:x='200+30*t':y='100+12*t'" \
        "${enc[@]}" -b:v 6M -maxrate 9.8M -bufsize 1835k -g 12 -bf 2 -f mpeg2video "$out.part"
      ;;
    m2e_film)
      to_mpeg2enc "$(still "$mandel_a,gblur=sigma=2" 25),zoompan=z='1.2+0.02*in_time':d=1:x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2':s=720x576:fps=25,noise=alls=7:allf=t" \
        "$out.part" -b 2000 -I 0 -R 2 -g 15 -G 15
      ;;
    m2e_ipb)
      to_mpeg2enc "$(still "$mandel_b" 25),zoompan=z='2.0-0.09*in_time':d=1:x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2':s=720x576:fps=25,noise=alls=6:allf=t" \
        "$out.part" -b 8000 -I 0 -R 2 -g 12 -G 12
      ;;
    m2e_ilace)
      to_mpeg2enc "$(still "$mandel_b" 50),crop=720:576:x='20+50*t':y='20+40*t',noise=alls=4:allf=t,$weave" \
        "$out.part" -b 7000 -I 1 -z t -R 2 -g 12 -G 12
      ;;
    m2e_dp)
      to_mpeg2enc "$(still "$mandel_a" 50),crop=720:576:x='300+12*t':y='200+5*t',noise=alls=5:allf=t,$weave" \
        "$out.part" -b 6000 -I 1 -z t --dualprime-mpeg2 -R 0 -g 15 -G 15
      ;;
  esac
  [[ -s $out.part ]] || die "making $name failed"
  mv "$out.part" "$out"
}

# What the re-encodes copy from an input, read back from the stream itself: picture types in
# display order, GOP length (I to I), B pictures in a row, field order.
declare -A types frames first_gop gop bfr ilace_flags
probe_stream() {
  local s=$1 in=${file[$1]} t fo
  t=$(ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of default=nw=1:nk=1 \
    "$in" | cut -c1 | tr -d '\n')
  types[$s]=$t
  frames[$s]=${#t}
  # The first GOP, closed, has no B pictures before its I picture in display order: the GOP
  # length is the distance from the second I picture to the third where there is one.
  first_gop[$s]=$(awk -v t="$t" 'BEGIN { i = index(substr(t, 2), "I"); print (i ? i : length(t)) }')
  gop[$s]=$(awk -v t="$t" -v g="${first_gop[$s]}" 'BEGIN {
      i = index(substr(t, g + 2), "I"); print (i ? i : g) }')
  bfr[$s]=$(awk -v t="$t" 'BEGIN { n = split(t, c, ""); for (i = 1; i <= n; i++) {
      run = (c[i] == "B") ? run + 1 : 0; if (run > m) m = run } print m + 0 }')
  fo=$(ffprobe -v error -select_streams v:0 -show_entries stream=field_order \
    -of default=nw=1:nk=1 "$in" | head -n 1)
  case $fo in
    tt | tb) ilace_flags[$s]="-flags +ilme+ildct -top 1" ;;
    bb | bt) ilace_flags[$s]="-flags +ilme+ildct -top 0" ;;
    *) ilace_flags[$s]="" ;;
  esac
}

# Bytes in runs of six or more zero bytes (stuffing).
zero_run_bytes() {
  LC_ALL=C grep -oaP '\x00{6,}' "$1" | LC_ALL=C wc -lc | awk '{ print $2 - $1 }'
}

# ---- Measurement -------------------------------------------------------------------------------

# CPU seconds (user + sys) of the children reaped between two `times` reports of this shell.
cpu=0
times_children() { awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, p, "m");
    s += p[1] * 60 + p[2] } printf "%.3f", s }' "$1"; }
# timed COMMAND...: runs COMMAND once (stdout and stderr to $work/stderr.txt); sets cpu; returns
# the command's status.
timed() {
  local rc=0 a b
  times >"$work/times0.txt"
  "$@" >"$work/stderr.txt" 2>&1 || rc=$?
  times >"$work/times1.txt"
  a=$(times_children "$work/times0.txt")
  b=$(times_children "$work/times1.txt")
  cpu=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b - a }')
  return $rc
}

size_of() { stat -L -c %s "$1"; }
fmt_num() { awk -v v="$1" -v f="$2" 'BEGIN { if (v == "" || v == "n/a") print "n/a"; else printf f, v }'; }
sub() { # sub A B: A - B in dB, n/a where either is n/a
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a") print "n/a";
    else printf "%+.2f", a - b }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b <= 0) print "n/a";
    else printf "%.1f", a / b }'; }
# near A B: whether byte counts A and B are within 2 % of B
near() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "n/a" && b > 0 && a / b - 1 <= 0.02 && 1 - a / b <= 0.02) }'; }

# psnr OUT IN STATS: compares the decoded OUT with the decoded IN; sets p_y, p_all, p_worst
# (Y of the worst picture) and p_n (pictures compared); the per-picture figures stay in STATS.
p_y=n/a p_all=n/a p_worst=n/a p_n=0
psnr() {
  "${ff[@]}" -i "$1" -i "$2" -lavfi "[0:v][1:v]psnr=stats_file=$3" -f null - ||
    die "psnr of $1 failed"
  read -r p_y p_all p_worst p_n < <(awk '
    function db(m) { return m > 0 ? 10 * log(255 * 255 / m) / log(10) : 99.99 }
    { for (i = 1; i <= NF; i++) { split($i, kv, ":"); v[kv[1]] = kv[2] }
      n++; sy += v["mse_y"]; sa += v["mse_avg"]; w = db(v["mse_y"]); if (n == 1 || w < worst) worst = w }
    END { printf "%.2f %.2f %.2f %d\n", db(sy / n), db(sa / n), worst, n }' "$3")
}

# Per case "stream factor": results by kind (def, q, plain, careful).
declare -A r_size r_cpu r_y r_all r_worst r_tries
ok_q=1

# run_qvslim KEY KIND OUT OPTIONS...: the least CPU time of REPS runs of qvslim OPTIONS; the last
# output is kept. Returns 1 where qvslim refused (a -Q it does not know: usage text, no output).
run_qvslim() {
  local key=$1 kind=$2 out=$3 best='' k
  shift 3
  for ((k = 0; k < reps; k++)); do
    rm -f "$out"
    if ! timed "$qvslim" "$@" -o "$out" || [[ ! -s $out ]] ||
      grep -qi 'invalid option\|usage' "$work/stderr.txt"; then
      return 1
    fi
    if [[ -z $best ]] || awk -v a="$cpu" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$cpu; fi
  done
  r_size[$key,$kind]=$(size_of "$out")
  r_cpu[$key,$kind]=$best
}

# reencode KEY KIND S OUT TARGET_BYTES: decode + mpeg2video re-encode of stream S to about
# TARGET_BYTES, up to 3 tries with the bit rate scaled by target / reached; the try nearest the
# target is kept. The careful kind runs its first pass once, then second passes.
reencode() {
  local key=$1 kind=$2 s=$3 out=$4 target=$5 in=${file[$3]}
  local rate try got best_dev='' dev pass1_cpu=0 log=$out_dir/passlog prev_rate='' prev_got=''
  rate=$(awk -v t="$target" -v n="${frames[$s]}" 'BEGIN { printf "%d", t * 8 * 25 / n }')
  # shellcheck disable=SC2206
  local common=(-threads 1 -i "$in" -threads 1 -c:v mpeg2video -pix_fmt yuv420p
    -g "${gop[$s]}" -bf "${bfr[$s]}" -sc_threshold 1000000000 ${ilace_flags[$s]}
    -maxrate 9.8M -bufsize 1835k -qmin 1 -lmin 1)
  local careful=(-mbd rd -trellis 2 -cmp 2 -subcmp 2)
  local last_rate
  for ((try = 1; try <= 3; try++)); do
    last_rate=$rate
    # A try ffmpeg refuses (its rate control gives up on a very low rate) ends the tries; with
    # none kept, the kind's figures read n/a.
    if [[ $kind == plain ]]; then
      if ! timed "${ff[@]}" "${common[@]}" -b:v "$rate" -f mpeg2video "$out.try"; then
        note "re-encode of $s at $rate bit/s failed: $(tail -n 1 "$work/stderr.txt")"
        break
      fi
    else
      if ((try == 1)); then
        if ! timed "${ff[@]}" "${common[@]}" "${careful[@]}" -b:v "$rate" -pass 1 \
          -passlogfile "$log" -f null /dev/null; then
          note "first pass of $s at $rate bit/s failed: $(tail -n 1 "$work/stderr.txt")"
          break
        fi
        pass1_cpu=$cpu
      fi
      if ! timed "${ff[@]}" "${common[@]}" "${careful[@]}" -b:v "$rate" -pass 2 \
        -passlogfile "$log" -f mpeg2video "$out.try"; then
        note "second pass of $s at $rate bit/s failed: $(tail -n 1 "$work/stderr.txt")"
        break
      fi
      cpu=$(awk -v a="$cpu" -v b="$pass1_cpu" 'BEGIN { printf "%.3f", a + b }')
    fi
    got=$(size_of "$out.try")
    dev=$(awk -v g="$got" -v t="$target" 'BEGIN { d = g / t - 1; printf "%.4f", d < 0 ? -d : d }')
    if [[ -z $best_dev ]] || awk -v a="$dev" -v b="$best_dev" 'BEGIN { exit !(a < b) }'; then
      best_dev=$dev
      mv "$out.try" "$out"
      r_size[$key,$kind]=$got
      r_cpu[$key,$kind]=$cpu
      r_tries[$key,$kind]=$try
    fi
    near "$got" "$target" && break
    # The next rate: proportional to the miss, from the try nearest the target; between two
    # tries on either side of it, interpolated (near its quantiser limits the encoder's size
    # follows the rate loosely, even backwards).
    rate=$(awk -v r="$rate" -v t="$target" -v g="$got" -v r0="$prev_rate" -v g0="$prev_got" 'BEGIN {
        if (r0 != "" && (g - t) * (g0 - t) < 0) { printf "%d", r + (t - g) * (r - r0) / (g - g0); exit }
        if (r0 != "" && (g0 - t) ^ 2 < (g - t) ^ 2) { r = r0; g = g0 }
        printf "%d", r * t / g }')
    prev_rate=$last_rate prev_got=$got
  done
  rm -f "$out.try" "$log"*
  if [[ -z $best_dev ]]; then
    rm -f "$out"
    r_size[$key,$kind]=n/a r_cpu[$key,$kind]=n/a r_tries[$key,$kind]=0
  fi
}

measure_quality() { # measure_quality KEY KIND OUT S (n/a where OUT is missing)
  if [[ ! -s $3 ]]; then
    r_y[$1,$2]=n/a r_all[$1,$2]=n/a r_worst[$1,$2]=n/a
    return 0
  fi
  psnr "$3" "${file[$4]}" "$3.psnr.txt"
  ((p_n == frames[$4])) || note "warning: $3 compared over $p_n of ${frames[$4]} pictures"
  r_y[$1,$2]=$p_y r_all[$1,$2]=$p_all r_worst[$1,$2]=$p_worst
}

get() { # get ARRAY KEY KIND: the figure, or n/a
  local -n arr=$1
  echo "${arr[$2,$3]:-n/a}"
}

# run_case S F WITH_CAREFUL: every output of one stream at one factor.
declare -A done_case
run_case() {
  local s=$1 f=$2 with_careful=$3 key="$1 $2" base=$out_dir/$1.f$2 target
  [[ -n ${done_case[$key]:-} ]] && return 0
  note "$s at -f $f"
  run_qvslim "$key" def "$base.def.m2v" -f "$f" -i "${file[$s]}" ||
    die "qvslim -f $f failed on $s: $(tail -n 3 "$work/stderr.txt")"
  measure_quality "$key" def "$base.def.m2v" "$s"
  target=${r_size[$key,def]}
  if ((ok_q)); then
    if run_qvslim "$key" q "$base.q.m2v" -Q -f "$f" -i "${file[$s]}"; then
      measure_quality "$key" q "$base.q.m2v" "$s"
      target=${r_size[$key,q]}
    elif grep -qi 'invalid option\|usage' "$work/stderr.txt"; then
      note "qvslim refuses -Q: its columns are n/a"
      ok_q=0
    else
      note "qvslim -Q -f $f failed on $s: $(tail -n 3 "$work/stderr.txt")"
    fi
  fi
  reencode "$key" plain "$s" "$base.plain.m2v" "$target"
  measure_quality "$key" plain "$base.plain.m2v" "$s"
  if ((with_careful)); then
    reencode "$key" careful "$s" "$base.careful.m2v" "$target"
    measure_quality "$key" careful "$base.careful.m2v" "$s"
  fi
  done_case[$key]=1
}

# ---- Tables ------------------------------------------------------------------------------------

print_tables() {
  local s f key in_bytes
  echo
  echo "Size and Y PSNR (dB) against the decoded input; the re-encodes have the size of -Q's output"
  echo "(of the default's while -Q is n/a). Q-df where the default is within 2 % of -Q's size,"
  echo "df-pl and df-ca where it is within 2 % of the re-encode's. *: the re-encode missed its size"
  echo "by more than 2 % (its figures in the CPU table)."
  printf '%-10s %4s | %5s %5s | %6s %6s %6s %6s | %6s %6s %6s %6s %6s\n' stream F "x def" "x Q" \
    def Q plain care Q-pl Q-ca Q-df df-pl df-ca
  for s in $streams; do
    in_bytes=$(size_of "${file[$s]}")
    for f in $factors; do
      key="$s $f"
      local sd sq qdf='-' dpl='-' dca='-' target mark_pl=' ' mark_ca=' '
      sd=${r_size[$key,def]} sq=$(get r_size "$key" q)
      target=$sq
      [[ $target == n/a ]] && target=$sd
      near "${r_size[$key,plain]}" "$target" || mark_pl='*'
      near "${r_size[$key,careful]}" "$target" || mark_ca='*'
      if [[ $sq != n/a ]]; then
        near "$sd" "$sq" && qdf=$(sub "${r_y[$key,q]}" "${r_y[$key,def]}")
      else
        qdf=n/a
      fi
      near "$sd" "${r_size[$key,plain]}" && dpl=$(sub "${r_y[$key,def]}" "${r_y[$key,plain]}")
      near "$sd" "${r_size[$key,careful]}" && dca=$(sub "${r_y[$key,def]}" "${r_y[$key,careful]}")
      printf '%-10s %4s | %5s %5s | %6s %6s %6s %6s | %6s %6s %6s %6s %6s\n' "$s" "$f" \
        "$(awk -v i="$in_bytes" -v o="$sd" 'BEGIN { printf "%.2f", i / o }')" \
        "$(awk -v i="$in_bytes" -v o="$sq" 'BEGIN { if (o == "n/a") print o; else printf "%.2f", i / o }')" \
        "${r_y[$key,def]}" "$(get r_y "$key" q)" "${r_y[$key,plain]}$mark_pl" \
        "${r_y[$key,careful]}$mark_ca" \
        "$(sub "$(get r_y "$key" q)" "${r_y[$key,plain]}")" \
        "$(sub "$(get r_y "$key" q)" "${r_y[$key,careful]}")" "$qdf" "$dpl" "$dca"
    done
  done

  echo
  echo "PSNR (dB) over all planes, and Y PSNR of the worst picture"
  printf '%-10s %4s | %6s %6s %6s %6s | %6s %6s %6s %6s\n' stream F "all:df" Q plain care \
    "wst:df" Q plain care
  for s in $streams; do
    for f in $factors; do
      key="$s $f"
      printf '%-10s %4s | %6s %6s %6s %6s | %6s %6s %6s %6s\n' "$s" "$f" \
        "${r_all[$key,def]}" "$(get r_all "$key" q)" "${r_all[$key,plain]}" "${r_all[$key,careful]}" \
        "${r_worst[$key,def]}" "$(get r_worst "$key" q)" "${r_worst[$key,plain]}" \
        "${r_worst[$key,careful]}"
    done
  done

  echo
  echo "CPU seconds (user + sys, whole process) and ratios; size of the re-encodes against their"
  echo "target (%) and the try kept"
  printf '%-10s %4s | %6s %6s %6s %6s | %6s %6s %6s %6s | %9s %9s\n' stream F def Q plain care \
    "pl/Q" "ca/Q" "pl/df" "ca/df" "plain %" "care %"
  for s in $streams; do
    for f in $factors; do
      key="$s $f"
      local target cq
      target=$(get r_size "$key" q)
      [[ $target == n/a ]] && target=${r_size[$key,def]}
      cq=$(get r_cpu "$key" q)
      printf '%-10s %4s | %6s %6s %6s %6s | %6s %6s %6s %6s | %9s %9s\n' "$s" "$f" \
        "$(fmt_num "${r_cpu[$key,def]}" %.3f)" "$(fmt_num "$cq" %.3f)" "$(fmt_num "${r_cpu[$key,plain]}" %.2f)" \
        "$(fmt_num "${r_cpu[$key,careful]}" %.2f)" \
        "$(ratio "${r_cpu[$key,plain]}" "$cq")" "$(ratio "${r_cpu[$key,careful]}" "$cq")" \
        "$(ratio "${r_cpu[$key,plain]}" "${r_cpu[$key,def]}")" \
        "$(ratio "${r_cpu[$key,careful]}" "${r_cpu[$key,def]}")" \
        "$(awk -v g="${r_size[$key,plain]}" -v t="$target" -v k="${r_tries[$key,plain]}" \
          'BEGIN { if (g == "n/a") print "failed"; else printf "%+.1f (%d)", (g / t - 1) * 100, k }')" \
        "$(awk -v g="${r_size[$key,careful]}" -v t="$target" -v k="${r_tries[$key,careful]}" \
          'BEGIN { if (g == "n/a") print "failed"; else printf "%+.1f (%d)", (g / t - 1) * 100, k }')"
    done
  done
}

# Y PSNR of each picture of the first GOP (display order) for the default, -Q and the plain
# re-encode, three blocks side by side; then each one's largest drop below the I picture.
drift_report() {
  local s=$drift_stream f=$drift_factor key="$drift_stream $drift_factor"
  local base=$out_dir/$s.f$f n=${first_gop[$s]} kinds=(def q plain) k files=()
  run_case "$s" "$f" 0
  for k in "${kinds[@]}"; do
    if [[ -f $base.$k.m2v.psnr.txt && -n ${r_size[$key,$k]:-} ]]; then
      files+=("$base.$k.m2v.psnr.txt")
    else
      echo none >"$out_dir/none.txt"
      files+=("$out_dir/none.txt")
    fi
  done
  echo
  echo "Drift on $s at -f $f: Y PSNR (dB) of the first GOP's $n pictures (${types[$s]:0:$n})"
  awk -v n="$n" -v t="${types[$s]}" '
    function db(m) { return 10 * log(255 * 255 / m) / log(10) }
    function bare(v) { return v == "inf" ? "same" : sprintf("%.2f", v) }
    function show(v) { return sprintf(" %7s", bare(v)) }
    FNR == 1 { k++; if ($1 == "none") next }
    FNR <= n { for (i = 1; i <= NF; i++) { split($i, kv, ":");
        if (kv[1] == "mse_y") p[k, FNR] = kv[2] > 0 ? db(kv[2]) : "inf" }
      have[k] = 1 }
    END {
      split("default -Q plain", name, " ")
      rows = int((n + 2) / 3)
      for (b = 0; b < 3; b++) printf "%s%4s %-2s %7s %7s %7s", (b ? "  |  " : ""), "pic", "", "def", "-Q", "plain"
      printf "\n"
      for (r = 1; r <= rows; r++) {
        for (b = 0; b < 3; b++) {
          j = b * rows + r
          if (j > n) continue
          printf "%s%4d %-2s", (b ? "  |  " : ""), j - 1, substr(t, j, 1)
          for (m = 1; m <= 3; m++) printf "%s", have[m] ? show(p[m, j]) : sprintf(" %7s", "n/a")
        }
        printf "\n"
      }
      print "(same: the picture decodes exactly as the input'"'"'s)"
      for (m = 1; m <= 3; m++) {
        printf "%-8s ", name[m]
        if (!have[m]) { print "n/a"; continue }
        low = ""; at = 0
        for (j = 2; j <= n; j++) if (p[m, j] != "inf" && (low == "" || p[m, j] < low)) { low = p[m, j]; at = j - 1 }
        if (low == "") { print "every picture the same as the input'"'"'s"; continue }
        if (p[m, 1] == "inf")
          printf "picture 0 the same as the input'"'"'s; lowest %.2f dB at picture %d, last %s dB\n", low, at, bare(p[m, n])
        else if (low < p[m, 1])
          printf "picture 0 %.2f dB; largest drop below it %.2f dB at picture %d, last %s dB\n", p[m, 1], p[m, 1] - low, at, bare(p[m, n])
        else
          printf "picture 0 %.2f dB; none below it (lowest %.2f dB at picture %d), last %s dB\n", p[m, 1], low, at, bare(p[m, n])
      }
    }' "${files[0]}" "${files[1]}" "${files[2]}"
}

# ---- Run ---------------------------------------------------------------------------------------

for s in $streams; do
  [[ -n ${file[$s]:-} ]] || die "unknown stream '$s' (known: $all_streams)"
  make_stream "$s"
done

echo "qvslim: $qvslim; streams in $work"
printf '%-10s %6s %6s %5s %3s %2s %-11s %8s  %s\n' stream MB Mbit/s pics GOP B fields stuffing \
  "made by"
for s in $streams; do
  probe_stream "$s"
  in_bytes=$(size_of "${file[$s]}")
  fo=progressive
  [[ -n ${ilace_flags[$s]} ]] && fo=interlaced
  printf '%-10s %6.1f %6.2f %5d %3d %2d %-11s %8d  %s\n' "$s" "$(awk -v b="$in_bytes" 'BEGIN { print b / 1e6 }')" \
    "$(awk -v b="$in_bytes" -v n="${frames[$s]}" 'BEGIN { print b * 8 * 25 / n / 1e6 }')" \
    "${frames[$s]}" "${gop[$s]}" "${bfr[$s]}" "$fo" "$(zero_run_bytes "${file[$s]}")" "${desc[$s]}"
done

for s in $streams; do
  for f in $factors; do run_case "$s" "$f" 1; done
done
print_tables

# How far each stream shrinks when asked for the most (-f 900), default and -Q.
echo
echo "Reach: size ratio at -f 900"
printf '%-10s | %6s %6s\n' stream def Q
for s in $streams; do
  in_bytes=$(size_of "${file[$s]}")
  reach=()
  for mode in def Q; do
    opts=(-f 900)
    [[ $mode == Q ]] && opts=(-Q -f 900)
    if ((!ok_q)) && [[ $mode == Q ]]; then
      reach+=(n/a)
    elif "$qvslim" "${opts[@]}" -i "${file[$s]}" -o "$out_dir/$s.reach.m2v" 2>/dev/null; then
      reach+=("$(awk -v i="$in_bytes" -v o="$(size_of "$out_dir/$s.reach.m2v")" 'BEGIN { printf "%.2f", i / o }')")
    else
      reach+=(failed)
    fi
  done
  printf '%-10s | %6s %6s\n' "$s" "${reach[0]}" "${reach[1]}"
done

if [[ " $streams " == *" $drift_stream "* ]]; then
  drift_report
else
  echo
  echo "Drift report: $drift_stream not among STREAMS; skipped"
fi
