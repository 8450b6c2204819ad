#!/bin/bash
# The README's recipe for an archive that outgrows one machine: GNU parallel sends each file to a
# host (--sshlogin, --transferfile), shrinks it there, brings the output back (--return) and
# removes both from the host (--cleanup). The hosts are local stand-ins: parallel's --ssh names a
# command that runs what it is given in a folder of its own per host, as that host's home, and
# rsync goes through the same command. Every output must be the bytes of a local run, every host
# must have had work, and no host keeps a file.
#   remote_batch_test.sh QVSHRINK SOURCE_DIR
set -euo pipefail
shrink=${1:?usage: remote_batch_test.sh QVSHRINK SOURCE_DIR}
src=$(cd "${2:?usage: remote_batch_test.sh QVSHRINK SOURCE_DIR}" && pwd)
shrink=$(cd "$(dirname "$shrink")" && pwd)/$(basename "$shrink")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in parallel rsync ffmpeg; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (tools/test.sh installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat >ssh <<'SH'
#!/bin/bash
# ssh stand-in: ssh's options are passed over, the first other word is the host, the rest the
# command, which runs in $FAKE_SSH_ROOT/HOST with that folder as home and bash as the login shell
# (as sshd sets HOME and SHELL; parallel's remote wrapper runs the command with $SHELL).
while [ $# -gt 0 ]; do
  case $1 in
    -[lpoiFJ]) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=$1
shift
[ "${1:-}" != "--" ] || shift
mkdir -p "$FAKE_SSH_ROOT/$host"
cd "$FAKE_SSH_ROOT/$host" || exit 255
HOME=$PWD SHELL=/bin/bash exec bash -c "$*"
SH
chmod +x ssh
export FAKE_SSH_ROOT=$work/hosts

# A few recordings of the kinds the archive holds: program and transport streams, Matroska.
. "$src/tests/support/ffmpeg.sh"
mkdir archive
clip="testsrc2=size=352x576:rate=25,noise=alls=12:allf=t"
video="-c:v mpeg2video -b:v 4M -g 12 -bf 2"
ff -f lavfi -i "$clip" -f lavfi -i sine -t 1 $video -c:a mp2 -f vob archive/one.vob
ff -f lavfi -i "$clip" -f lavfi -i sine=frequency=500 -t 1 $video -c:a mp2 -f mpegts archive/two.ts
ff -f lavfi -i "$clip" -f lavfi -i sine=frequency=700 -t 1 $video -c:a ac3 -f matroska \
  archive/three.mkv
ff -f lavfi -i "$clip" -f lavfi -i sine=frequency=900 -t 1.5 $video -c:a mp2 -f vob archive/four.vob

# The recipe as the README gives it, with the stand-in for ssh and two hosts of one job each.
cd archive
parallel --ssh "$work/ssh" --sshlogin 1/hostA,1/hostB --joblog "$work/jobs" \
  --transferfile {} --return small/{} --cleanup \
  "mkdir -p small && $shrink -q -f 1.5 -i {} -o small/{}" ::: one.vob two.ts three.mkv four.vob
cd ..

for f in one.vob two.ts three.mkv four.vob; do
  out=archive/small/$f
  [ -s "$out" ] || fail "$out did not come back"
  "$shrink" -q -f 1.5 -i "archive/$f" -o "local.${f##*.}"
  cmp -s "$out" "local.${f##*.}" || fail "$out differs from a local run"
  rm -f "local.${f##*.}"
done
for host in hostA hostB; do
  grep -q "	$host	" "$work/jobs" || fail "$host ran no job: $(cat "$work/jobs")"
  [ -z "$(ls -A "$FAKE_SSH_ROOT/$host")" ] || fail "$host keeps $(ls -A "$FAKE_SSH_ROOT/$host")"
done
echo "4 files shrunk on 2 stand-in hosts, each the bytes of a local run"
