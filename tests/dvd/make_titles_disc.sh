#!/bin/sh
# Makes the DVD suite's disc of titles that share a VOB, in OUTDIR/disc/VIDEO_TS with dvdauthor:
# one title set whose VTS_01_1.VOB holds title 1 (3 s, two chapters) and title 2 (2 s), and whose
# root menu (VTS_01_0.VOB, noisy so that it can shrink) has a button for each. Usage:
# make_titles_disc.sh OUTDIR
set -eu

out=${1:?usage: make_titles_disc.sh OUTDIR}
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
rm -rf disc work
mkdir work
cd work

. "$here/../support/ffmpeg.sh"  # ff: ffmpeg with one encoder thread
pal() { echo "testsrc2=size=720x576:rate=25,noise=alls=$1:allf=t"; }
tone() { echo "sine=frequency=$1:sample_rate=48000"; }
video="-c:v mpeg2video -b:v 6M -maxrate 9M -bufsize 1835k -g 12 -bf 2 -aspect 4:3"

ff -f lavfi -i "$(pal 12)" -f lavfi -i "$(tone 440)" -t 3 $video -c:a ac3 -b:a 192k -f dvd a.mpg
ff -f lavfi -i "$(pal 6)" -f lavfi -i "$(tone 550)" -t 2 $video -c:a ac3 -b:a 192k -f dvd b.mpg
ff -f lavfi -i "$(pal 20)" -f lavfi -i "$(tone 220)" -t 1 $video -c:a ac3 -b:a 192k \
  -f dvd menu_bg.mpg

ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black@0.0:size=720x576,format=rgba" \
  -vf "drawbox=x=100:y=200:w=200:h=80:color=red@1.0:t=fill,drawbox=x=400:y=200:w=200:h=80:color=red@1.0:t=fill,format=pal8" \
  -frames:v 1 hl.png
cat > menu.xml <<XML
<subpictures><stream>
<spu start="00:00:00.00" end="00:00:01.00" highlight="hl.png" force="yes">
<button name="b1" x0="100" y0="200" x1="300" y1="280" right="b2"/>
<button name="b2" x0="400" y0="200" x1="600" y1="280" left="b1"/>
</spu>
</stream></subpictures>
XML
spumux menu.xml < menu_bg.mpg > menu.mpg 2>/dev/null

cat > dvd.xml <<XML
<dvdauthor dest="../disc">
<vmgm/>
<titleset>
  <menus><pgc entry="root">
    <button name="b1">jump title 1;</button>
    <button name="b2">jump title 2;</button>
    <vob file="menu.mpg" pause="inf"/>
  </pgc></menus>
  <titles>
    <pgc>
      <vob file="a.mpg" chapters="0,00:00:01.500"/>
      <post>call menu;</post>
    </pgc>
    <pgc>
      <vob file="b.mpg"/>
      <post>call menu;</post>
    </pgc>
  </titles>
</titleset>
</dvdauthor>
XML
VIDEO_FORMAT=PAL dvdauthor -x dvd.xml >/dev/null 2>dvdauthor.log || { cat dvdauthor.log >&2; exit 1; }
cd ..
rm -rf work
