#!/bin/sh
# The installed tree, the .deb and the manual pages, checked as a user would meet them.
#   package_test.sh install BUILD-DIR SOURCE-DIR CMAKE   cmake --install into a scratch prefix
#   package_test.sh deb BUILD-DIR SOURCE-DIR CPACK       the .deb built, unpacked into a scratch root
#   package_test.sh man BUILD-DIR SOURCE-DIR             mandoc's lint on the manual pages
# A tool that is missing skips the test (status 77), except under CI (CI or VORTEN_CI set), where
# it fails: there deps.sh has installed it.
set -eu
mode=$1 build=$2 src=$3 tool=${4:-}
scratch=$(mktemp -d /tmp/vorten-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  [ -n "${CI:-}${VORTEN_CI:-}" ] && fail "$1 is not installed (scripts/deps.sh installs it)"
  echo "$1 is not installed: skipped"; exit 77
}

# The files of an installed tree under $1 (the prefix) and vorten --version run from there.
check_tree() {
  for f in bin/vorten bin/vorten-slave; do
    [ -x "$1/$f" ] || fail "$1/$f is missing or not executable"
  done
  [ ! -e "$1/bin/vorten-tickdemo" ] || fail "the tick example is installed as a program"
  [ -f "$1/share/doc/vorten/examples/tickdemo/main.cpp" ] || fail "the tick example is missing"
  [ -f "$1/share/doc/vorten/copyright" ] || fail "$1/share/doc/vorten/copyright is missing"
  for m in vorten.1 vorten-slave.1; do
    gzip -t "$1/share/man/man1/$m.gz" 2>/dev/null || fail "$1/share/man/man1/$m.gz is missing"
    [ ! -e "$1/share/man/man1/$m" ] || fail "$1/share/man/man1/$m is not gzipped"
  done
  version=$("$1/bin/vorten" --version) || fail "vorten --version failed"
  [ "$(echo "$version" | head -n 1)" = "VORTEN revision 2.02 9/16/95" ] ||
    fail "vorten --version said: $version"
  "$1/bin/vorten-slave" --help | grep -q '^Usage: vorten-slave' || fail "vorten-slave --help"
  [ "$(ls "$1/bin")" = "$(printf 'vorten\nvorten-slave')" ] || fail "bin holds: $(ls "$1/bin")"
  [ -f "$1/share/bash-completion/completions/vorten" ] || fail "the bash completion is missing"
  check_readme_links "$1/share/doc/vorten"
}

# The subcommands vorten --help lists, one a line.
subcommands() {
  "$1/bin/vorten" --help | sed -n '/^Subcommands:$/,/^$/p' | awk 'NR > 1 && NF { print $1 }'
}

# Every link of the installed README: a file beside it, or one of its own headings.
check_readme_links() {
  readme=$1/README.md
  [ -f "$readme" ] || fail "$readme is missing"
  headings=$(sed -n 's/^#\{1,6\} //p' "$readme" | tr 'A-Z ' 'a-z-' | tr -cd 'a-z0-9_\n-')
  for link in $(grep -o '](\([^)]*\))' "$readme" | sed 's/^](//; s/)$//' | sort -u); do
    case $link in
      *://*) ;;
      '#'*) echo "$headings" | grep -qx "${link#\#}" || fail "README.md links to $link, no heading" ;;
      *) [ -e "$1/${link%%#*}" ] || fail "README.md links to $link, which is not installed" ;;
    esac
  done
}

# The package's description: each subcommand, input registers, and no program it does not ship.
check_description() {
  description=$(dpkg-deb -f "$1" Description)
  echo "$description" | grep -q 'input registers' || fail "the description: $description"
  for word in $(subcommands "$2"); do
    echo "$description" | grep -qw "$word" || fail "the description does not name $word"
  done
  for program in $(echo "$description" | grep -o 'vorten-[a-z0-9]*' | sort -u); do
    [ -x "$2/bin/$program" ] || fail "the description names $program, which is not shipped"
  done
}

# The README's pipe example, run as written with the installed programs first on PATH (its
# /tmp/com1 moved into the scratch directory, so that tests running side by side do not meet).
check_readme_example() {
  example=$(sed -n '/<!-- pipe example -->/,/^```$/p' "$src/README.md" | sed '1,2d;$d')
  [ -n "$example" ] || fail "README.md has no marked pipe example"
  example=$(echo "$example" | sed "s|/tmp/com1|$scratch/com1|g")
  mkdir "$scratch/run"
  out=$(cd "$scratch/run" && PATH="$1/bin:$PATH" sh -c "$example" 2>&1) ||
    fail "the README example failed: $out"
  echo "$out" | grep -q 'Data Returned = 1234' || fail "the README example said: $out"
}

# The README's tour, run as written (its line and the profiles moved into the scratch
# directory); the simulator it starts is ended by the tour's own last line.
check_readme_tour() {
  tour=$(sed -n '/<!-- tour -->/,/^```$/p' "$src/README.md" | sed '1,2d;$d')
  [ -n "$tour" ] || fail "README.md has no marked tour"
  tour=$(echo "$tour" | sed "s|/tmp/vorten-tour|$scratch/tour-line|g")
  mkdir "$scratch/tour"
  out=$(cd "$scratch/tour" && PATH="$1/bin:$PATH" XDG_CONFIG_HOME="$scratch/config" \
    timeout 300 sh -c "$tour" 2>&1) || fail "the README tour failed: $out"
  for expected in '^--baud 19200 --format 7E1 --unit 17$' '^ *5 .* reply$' '^ *17 .* reply$' \
    '^4  1237$' '^10  1243$' '^  bench  *--device wire:.* --baud 19200 --format 7E1 --unit 17$'; do
    echo "$out" | grep -q -- "$expected" || fail "the README tour did not show $expected: $out"
  done
  [ "$(grep -c ',0,1,$' "$scratch/tour/readings.csv")" = 3 ] || fail "the tour's readings.csv"
  [ -s "$scratch/tour/tour.pcapng" ] || fail "the tour made no capture"
}

case $mode in
install)
  "$tool" --install "$build" --prefix "$scratch/usr" >/dev/null
  check_tree "$scratch/usr"
  check_readme_example "$scratch/usr"
  check_readme_tour "$scratch/usr"
  ;;
deb)
  need dpkg-deb
  "$tool" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >/dev/null
  set -- "$scratch"/pkg/*.deb
  [ -f "$1" ] || fail "cpack made no .deb"
  [ "$(dpkg-deb -f "$1" Package)" = vorten ] || fail "the package is not named vorten"
  depends=$(dpkg-deb -f "$1" Depends)
  echo "$depends" | grep -q 'libc6' || fail "the package does not depend on libc6: $depends"
  dpkg-deb -x "$1" "$scratch/root"
  check_tree "$scratch/root/usr"
  check_description "$1" "$scratch/root/usr"
  ;;
man)
  need mandoc
  mandoc -T lint -W warning "$src/docs/man/vorten.1" "$src/docs/man/vorten-slave.1"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
