#!/bin/bash
# Installs what the tests need when it is missing, builds, and runs every test.
#   tools/test.sh            release build in build/
#   tools/test.sh --asan     sanitizer build in build-asan/
#   tools/test.sh --tsan     ThreadSanitizer build in build-tsan/, the tests of the quality mode's
#                            threads only (the loop against the decoders on threads, the pool,
#                            damaged rows shared by slices)
# The build options are given in full, so whatever an earlier command configured in the folder
# (the README's sample command turns the tests off) the tests are built and run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v mpeg2enc >/dev/null || need+=(mjpegtools)
command -v mpeg2dec >/dev/null || need+=(mpeg2dec)
command -v mkvmerge >/dev/null || need+=(mkvtoolnix)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v man >/dev/null || need+=(man-db)
# The package test: dpkg-shlibdeps finds the dependencies, and cpack picks the programs with file.
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
# The timestamp fixtures of qvshrink damage copies of clips with a few lines of Python.
command -v python3 >/dev/null || need+=(python3)
# qvshrink: FFmpeg's libraries, found with pkg-config; its tests mux with mjpegtools' mplex.
command -v pkg-config >/dev/null || need+=(pkg-config)
for lib in libavformat libavcodec libavutil; do
  pkg-config --exists "$lib" 2>/dev/null || need+=("$lib-dev")
done
# The quality mode's chart is rendered by a real SVG renderer in its test.
command -v rsvg-convert >/dev/null || need+=(librsvg2-bin)
# The batch recipe for several hosts runs GNU parallel, which sends files with rsync.
command -v parallel >/dev/null || need+=(parallel)
command -v rsync >/dev/null || need+=(rsync)
# The DVD tests author discs with dvdauthor and spumux and read them with lsdvd and libdvdread.
command -v dvdauthor >/dev/null || need+=(dvdauthor)
command -v lsdvd >/dev/null || need+=(lsdvd)
pkg-config --exists dvdread 2>/dev/null || need+=(libdvdread-dev)
pkg-config --exists dvdnav 2>/dev/null || need+=(libdvdnav-dev)
# ISO images in folder mode are written with genisoimage, and the tests list them with its isoinfo.
command -v genisoimage >/dev/null || need+=(genisoimage)
command -v isoinfo >/dev/null || need+=(genisoimage)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi

dir=build
flags=(-DQVSLIM_SANITIZE=OFF -DQVSLIM_SANITIZE_THREAD=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--asan" ]; then
  dir=build-asan
  flags=(-DQVSLIM_SANITIZE=ON -DQVSLIM_SANITIZE_THREAD=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
only=()
if [ "${1:-}" = "--tsan" ]; then
  dir=build-tsan
  flags=(-DQVSLIM_SANITIZE=OFF -DQVSLIM_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  only=(-R 'LoopTest|WorkPool|SlicesSharingRows')
fi
flags+=(-DQVSLIM_TESTS=ON -DQVSLIM_BENCH=OFF -DQVSLIM_FUZZ=OFF)
jobs=$(nproc)
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "${only[@]}"
