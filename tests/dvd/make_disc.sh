#!/bin/sh
# Makes the test disc of the DVD suite in OUTDIR/disc/VIDEO_TS with dvdauthor: a menu with two
# buttons, two title sets (the first with two audio and two subtitle streams, three chapters, and
# a title file holding two VOBs whose timestamps restart; the second with one subtitle stream
# numbered 0x21), each a few seconds. Beside it, OUTDIR/feature/VIDEO_TS from the same pieces: a
# menu and four titles in two title sets, the longest (the first disc's first title, with a pre
# command that may leave it) third on the disc, between two others in the second title set, which
# has a menu of its own. Usage: make_disc.sh OUTDIR
set -eu

out=${1:?usage: make_disc.sh OUTDIR}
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

# Title program streams with empty NAV packets (ffmpeg's dvd muxer), filled in by dvdauthor.
ff -f lavfi -i "$(pal 12)" -f lavfi -i "$(tone 440)" -f lavfi -i "$(tone 660)" -t 3 \
  -map 0:v -map 1:a -map 2:a $video -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k -f dvd a.mpg
ff -f lavfi -i "$(pal 6)" -f lavfi -i "$(tone 550)" -f lavfi -i "$(tone 770)" -t 2 \
  -map 0:v -map 1:a -map 2:a $video -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k \
  -output_ts_offset 20 -f dvd b.mpg
ff -f lavfi -i "$(pal 9)" -f lavfi -i "$(tone 330)" -t 3 $video -c:a ac3 -b:a 192k -f dvd c.mpg
ff -f lavfi -i "color=c=navy:size=720x576:rate=25" -f lavfi -i "$(tone 220)" -t 2 $video \
  -c:a ac3 -b:a 192k -f dvd menu_bg.mpg

# Subtitles: spumux pictures with a transparent background.
sub_png() {
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black@0.0:size=720x576,format=rgba" \
    -vf "drawbox=x=$1:y=460:w=300:h=60:color=white@1.0:t=fill" -frames:v 1 "$2"
}
sub_png 100 s1.png
sub_png 300 s2.png
sub_xml() {
  cat > "$1" <<XML
<subpictures><stream>
<spu start="00:00:00.50" end="00:00:01.50" image="s1.png" force="no"/>
<spu start="00:00:01.80" end="00:00:02.60" image="s2.png" force="no"/>
</stream></subpictures>
XML
}
sub_xml subs.xml
spumux -s 0 subs.xml < a.mpg > a1.mpg 2>/dev/null
spumux -s 1 subs.xml < a1.mpg > a2.mpg 2>/dev/null
spumux -s 0 subs.xml < b.mpg > b1.mpg 2>/dev/null
spumux -s 1 subs.xml < b1.mpg > b2.mpg 2>/dev/null
spumux -s 1 subs.xml < c.mpg > c1.mpg 2>/dev/null

# Menu buttons: a highlight picture and a select picture over the background.
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black@0.0:size=720x576,format=rgba" \
  -vf "drawbox=x=100:y=200:w=200:h=80:color=red@1.0:t=fill,drawbox=x=400:y=200:w=200:h=80:color=red@1.0:t=fill,format=pal8" \
  -frames:v 1 hl.png
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=black@0.0:size=720x576,format=rgba" \
  -vf "drawbox=x=100:y=200:w=200:h=80:color=yellow@1.0:t=fill,drawbox=x=400:y=200:w=200:h=80:color=yellow@1.0:t=fill,format=pal8" \
  -frames:v 1 sel.png
cat > menu.xml <<XML
<subpictures><stream>
<spu start="00:00:00.00" end="00:00:02.00" highlight="hl.png" select="sel.png" force="yes">
<button name="b1" x0="100" y0="200" x1="300" y1="280" right="b2"/>
<button name="b2" x0="400" y0="200" x1="600" y1="280" left="b1"/>
</spu>
</stream></subpictures>
XML
spumux menu.xml < menu_bg.mpg > menu.mpg 2>/dev/null

cat > dvd.xml <<XML
<dvdauthor dest="../disc">
<vmgm>
  <menus><pgc entry="title">
    <button name="b1">jump title 1;</button>
    <button name="b2">jump title 2;</button>
    <vob file="menu.mpg" pause="inf"/>
  </pgc></menus>
</vmgm>
<titleset>
  <titles>
    <audio lang="en"/><audio lang="fr"/>
    <subpicture lang="en"/><subpicture lang="de"/>
    <pgc>
      <vob file="a2.mpg" chapters="0,00:00:01.000,00:00:02.000"/>
      <vob file="b2.mpg"/>
      <post>call vmgm menu 1;</post>
    </pgc>
  </titles>
</titleset>
<titleset>
  <titles>
    <audio lang="en"/>
    <subpicture lang="en"/><subpicture lang="it"/>
    <pgc>
      <vob file="c1.mpg"/>
      <post>call vmgm menu 1;</post>
    </pgc>
  </titles>
</titleset>
</dvdauthor>
XML
VIDEO_FORMAT=PAL dvdauthor -x dvd.xml >/dev/null 2>dvdauthor.log || { cat dvdauthor.log >&2; exit 1; }

# A palette of its own for the main title (dvdauthor reads 16 RGB colours from a .rgb file).
for c in ff0000 00ff00 0000ff ffffff 000000 808080 ffff00 00ffff ff00ff 804000 004080 408000 \
  800040 408080 804080 c0c0c0; do echo "$c"; done > main.rgb
cat > feature.xml <<XML
<dvdauthor dest="../feature">
<vmgm>
  <menus><pgc entry="title">
    <button name="b1">jump title 1;</button>
    <button name="b2">jump title 3;</button>
    <vob file="menu.mpg" pause="inf"/>
  </pgc></menus>
</vmgm>
<titleset>
  <titles>
    <audio lang="en"/>
    <subpicture lang="en"/><subpicture lang="it"/>
    <pgc><vob file="c1.mpg"/><post>call vmgm menu 1;</post></pgc>
  </titles>
</titleset>
<titleset>
  <menus><pgc entry="root">
    <button name="b1">jump title 1;</button>
    <button name="b2">jump title 2;</button>
    <vob file="menu.mpg" pause="inf"/>
  </pgc></menus>
  <titles>
    <audio lang="en"/><audio lang="fr"/>
    <subpicture lang="en"/><subpicture lang="de"/>
    <pgc><vob file="c1.mpg"/><post>call menu;</post></pgc>
    <pgc palette="main.rgb">
      <pre>if (g1 eq 1) jump title 1;</pre>
      <vob file="a2.mpg" chapters="0,00:00:01.000,00:00:02.000"/>
      <vob file="b2.mpg"/>
      <post>call vmgm menu 1;</post>
    </pgc>
    <pgc><vob file="c1.mpg"/><post>jump title 2;</post></pgc>
  </titles>
</titleset>
</dvdauthor>
XML
VIDEO_FORMAT=PAL dvdauthor -x feature.xml >/dev/null 2>dvdauthor.log ||
  { cat dvdauthor.log >&2; exit 1; }
cd ..
rm -rf work
