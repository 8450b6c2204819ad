# Sourced by the fixture scripts: ff runs ffmpeg quietly with one encoder thread, placed before the
# output name (the last argument). mpeg2video's slice threads give other bytes on another number of
# cores, and every fixture must be the same bytes on every machine.
ff() {
  n=$# i=0
  for a; do
    i=$((i + 1))
    if [ "$i" -lt "$n" ]; then set -- "$@" "$a"; else last=$a; fi
  done
  shift "$n"
  ffmpeg -nostdin -v error -y "$@" -threads 1 "$last"
}
