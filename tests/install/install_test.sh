#!/bin/bash
# What a user installs: the manual pages as man-db renders them, `cmake --install` into a scratch
# prefix below DESTDIR, and the Debian packages unpacked into a scratch root. Every installed
# program must answer -v and every installed page must render without a warning.
#   install_test.sh pages SOURCE_DIR
#   install_test.sh install BUILD_DIR SOURCE_DIR PROGRAM...
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Renders a page the way `man` shows it, with every groff warning on; any warning fails.
render() {
  local page=$1 out err
  err=$(mktemp)
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings=w -l "$page" 2>"$err") ||
    fail "man -l $page failed: $(cat "$err")"
  [ ! -s "$err" ] || fail "man -l $page warns: $(cat "$err")"
  rm -f "$err"
  grep -q '^NAME' <<<"$out" || fail "$page renders without a NAME section"
}

# The installed tree below $1 (a prefix) holds exactly the programs and their pages, and works.
check_tree() {
  local root=$1 list want prog
  shift
  list=$(cd "$root" && find . \( -type f -o -type l \) | sort)
  want=$(for prog in "$@"; do printf './bin/%s\n./share/man/man1/%s.1.gz\n' "$prog" "$prog"; done |
    sort)
  [ "$list" = "$want" ] || fail "installed below $root:"$'\n'"$list"$'\n'"expected:"$'\n'"$want"
  for prog in "$@"; do
    local ver
    ver=$("$root/bin/$prog" -v 2>&1) || fail "$root/bin/$prog -v: status $?"
    [[ $ver == *"quorvex v"* ]] || fail "$root/bin/$prog -v prints: $ver"
    render "$root/share/man/man1/$prog.1.gz"
    # A MANPATH that names the tree is all that man needs to find the page.
    [ "$(MANPATH="$root/share/man" man -w "$prog")" = "$root/share/man/man1/$prog.1.gz" ] ||
      fail "man -w $prog does not find the installed page"
  done
}

mode=$1
shift
if [ "$mode" = pages ]; then
  src=$1
  pages=("$src"/man/*.1)
  [ -e "${pages[0]}" ] || fail "no manual page in $src/man"
  for page in "${pages[@]}"; do render "$page"; done
  exit 0
fi

build=$1 src=$2
shift 2
programs=()
for p in "$@"; do [ -z "$p" ] || programs+=("$p"); done
for prog in "${programs[@]}"; do
  [ -f "$src/man/$prog.1" ] || fail "$prog has no manual page in $src/man"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# cmake --install: the prefix and DESTDIR are both honoured.
DESTDIR="$tmp/dest" cmake --install "$build" --prefix /opt/qv >"$tmp/install.log" ||
  fail "cmake --install: $(cat "$tmp/install.log")"
check_tree "$tmp/dest/opt/qv" "${programs[@]}"

# cpack -G DEB: one package per program, each with only its own shared-library dependencies.
(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg" >"$tmp/cpack.log") ||
  fail "cpack: $(cat "$tmp/cpack.log")"
for prog in "${programs[@]}"; do
  debs=("$tmp"/pkg/"${prog}"_*.deb)
  [ -f "${debs[0]}" ] || fail "no package for $prog: $(ls "$tmp/pkg")"
  [ "$(dpkg-deb -f "${debs[0]}" Package)" = "$prog" ] || fail "${debs[0]} is not named $prog"
  depends=$(dpkg-deb -f "${debs[0]}" Depends)
  [[ $depends == *libc6* ]] || fail "$prog depends on: $depends"
  case $prog in
    qvslim) [[ $depends != *libav* ]] || fail "qvslim depends on FFmpeg: $depends" ;;
    qvshrink)
      for lib in libavformat libavcodec libavutil; do
        [[ $depends == *$lib* ]] || fail "qvshrink does not depend on $lib: $depends"
      done
      ;;
  esac
  dpkg -x "${debs[0]}" "$tmp/root"
done
check_tree "$tmp/root/usr" "${programs[@]}"
[ "$(cd "$tmp/root" && ls -A)" = usr ] || fail "the packages install outside /usr"
