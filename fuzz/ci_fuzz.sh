#!/bin/bash
# CI part for robustness: builds the libFuzzer targets with clang and the replay programs with gcc
# (all with AddressSanitizer and UndefinedBehaviorSanitizer), replays the saved regression cases
# with both, then fuzzes fresh seeds for a bounded time: the stream pass for SECONDS, the DVD
# structures and the front end's parsers for a third of that. Any finding fails the run.
#   bash fuzz/ci_fuzz.sh [SECONDS]     (default 180)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-180}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
install() {
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$@"
}
need=()
command -v clang++ >/dev/null || need+=(clang)
command -v python3 >/dev/null || need+=(python3)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v mpeg2enc >/dev/null || need+=(mjpegtools)
# The structures' seeds come from a disc that dvdauthor and spumux make.
command -v dvdauthor >/dev/null || need+=(dvdauthor)
[ ${#need[@]} -eq 0 ] || install "${need[@]}"
# The libFuzzer runtime comes in its own package (libclang-rt-14-dev for Debian's clang 14).
probe=$(mktemp -d)
printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
  >"$probe/p.cc"
if ! clang++ -fsanitize=fuzzer "$probe/p.cc" -o "$probe/p" 2>/dev/null; then
  install "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi
rm -rf "$probe"

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DQVSLIM_FUZZ=ON -DQVSLIM_TESTS=OFF \
  >/dev/null
cmake --build build-fuzz -j "$jobs" --target qvslim_fuzz_stream qvslim_fuzz_replay \
  qvslim_fuzz_structures qvslim_fuzz_structures_replay
# The gcc build also makes the test stream generator's seed streams (it needs the test support).
cmake -S . -B build-fuzz-asan -DQVSLIM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQVSLIM_FUZZ=ON \
  -DQVSLIM_TESTS=ON >/dev/null
cmake --build build-fuzz-asan -j "$jobs" --target qvslim_fuzz_replay qvslim_fuzz_gen_streams \
  qvslim_fuzz_structures_replay

build-fuzz/fuzz/qvslim_fuzz_replay fuzz/regressions 2>/dev/null
build-fuzz-asan/fuzz/qvslim_fuzz_replay fuzz/regressions 2>/dev/null
build-fuzz/fuzz/qvslim_fuzz_structures_replay fuzz/structure_regressions 2>/dev/null
build-fuzz-asan/fuzz/qvslim_fuzz_structures_replay fuzz/structure_regressions 2>/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/gen"
build-fuzz-asan/fuzz/qvslim_fuzz_gen_streams "$work/gen" >/dev/null
bash fuzz/make_seeds.sh "$work/seeds" "$work/gen"/*.m2v
mkdir "$work/corpus" "$work/artifacts"
cp "$work/seeds"/* "$work/corpus/"
build-fuzz/fuzz/qvslim_fuzz_replay "$work/seeds" 2>/dev/null

# Half the cores (at most 4) fuzz in parallel; libFuzzer exits non-zero on a crash, a hang
# (-timeout), a sanitizer report or a failed check, and leaves the input in artifacts/.
workers=$((jobs / 2))
[ "$workers" -le 4 ] || workers=4
fork=()
[ "$workers" -le 1 ] || fork=(-fork="$workers")
# fuzz NAME TARGET CORPUS MAX_LEN SECONDS
fuzz() {
  local name=$1 target=$2 corpus=$3 max_len=$4 time=$5 status=0
  mkdir -p "$work/artifacts-$name"
  (cd "$work" && "$top/build-fuzz/fuzz/$target" "${fork[@]}" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -max_total_time="$time" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts-$name/" "$corpus" >"$name.log" 2>&1) || status=$?
  echo "$name:"
  grep -E '^#[0-9]+.*(DONE|cov:)' "$work/$name.log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/$name.log" || true
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts-$name")" ]; then
    tail -n 60 "$work/$name.log"
    for f in "$work/artifacts-$name"/*; do
      [ -e "$f" ] || continue
      echo "finding: $(basename "$f"): $(od -An -tx1 -N64 "$f" | tr -s ' \n' ' ')"
    done
    echo "fuzzing $name found a fault"
    exit 1
  fi
}
fuzz stream qvslim_fuzz_stream corpus 20000 "$seconds"

# The structures' seeds: the IFOs and packs of the DVD suite's discs.
bash tests/dvd/make_disc.sh "$work/disc" >/dev/null
bash fuzz/make_structure_seeds.sh "$work/disc/disc/VIDEO_TS" "$work/structures"
bash fuzz/make_structure_seeds.sh "$work/disc/feature/VIDEO_TS" "$work/structures" f
build-fuzz/fuzz/qvslim_fuzz_structures_replay "$work/structures" 2>/dev/null
fuzz structures qvslim_fuzz_structures structures 65536 $((seconds / 3))
echo "fuzzing: no findings in ${seconds}s and $((seconds / 3))s"
