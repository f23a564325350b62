#!/usr/bin/env bash
# Builds a release from the source tree, installs it into a scratch prefix and
# packs it as a Debian package, then checks what each contains and runs the
# installed and the packed executables on a small map.
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/mapprune-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

# --no-as-needed: what mapprune loads must follow from what it is linked with, not
# from a linker that drops unused libraries.
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DMAPPRUNE_BUILD_TESTS=OFF \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed >/dev/null
cmake --build "$work/build" --parallel "$(nproc)" >/dev/null

# Writes a fresh four-block map at $work/map.sqlite.
make_small_map() {
  rm -f "$work/map.sqlite"
  sqlite3 "$work/map.sqlite" "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);
                  INSERT INTO blocks VALUES (0, x'00'), (6, x'01'), (7, x'02'), (-16777216, x'03');"
}

# The positions left in $work/map.sqlite, in order and comma-separated.
positions_left() {
  sqlite3 "$work/map.sqlite" 'SELECT group_concat(pos) FROM (SELECT pos FROM blocks ORDER BY pos)'
}

# Checks that a file starts with the PNG signature.
is_png() {
  [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ]
}

# Runs a mapprune executable on a fresh map and checks the outcome exactly.
check_prunes() {
  local tool=$1 map="$work/map.sqlite"
  make_small_map
  local out
  out=$("$tool" "$map" 100) || fail "$tool exited with $?"
  [ "$out" = "map.sqlite: removed 1 of 4 blocks (limits: [-100, -100, -100]-[100, 100, 100])" ] ||
    fail "$tool printed: $out"
  [ "$(positions_left)" = "-16777216,0,6" ] || fail "$tool left the wrong blocks"
}

# Runs a mapprune-preview executable on a fresh map and checks its first line and
# that the map is left alone.
check_previews() {
  local tool=$1 map="$work/map.sqlite"
  make_small_map
  local before out
  before=$(sha256sum <"$map")
  out=$("$tool" -o "$work/preview.png" "$map" 100) || fail "$tool exited with $?"
  [ "$(head -n 1 <<<"$out")" = "$map: would remove 1 of 4 blocks (limits: [-100, -100, -100]-[100, 100, 100])" ] ||
    fail "$tool printed: $out"
  [ "$(sha256sum <"$map")" = "$before" ] || fail "$tool changed the map"
  is_png "$work/preview.png" || fail "$tool wrote no PNG"
}

# Runs a mapprune-areas executable on a fresh map: a dry run with a picture that
# leaves the map alone, then the cut to two areas, one of them read from a file.
check_areas() {
  local tool=$1 map="$work/map.sqlite"
  make_small_map
  printf '# the second place\nshop=96,0,0,111,0,0\n' >"$work/areas.txt"
  local before out
  before=$(sha256sum <"$map")
  out=$("$tool" --dry-run -o "$work/areas.png" -f "$work/areas.txt" "$map" home=0,0,0:0) ||
    fail "$tool --dry-run exited with $?"
  [ "$(head -n 1 <<<"$out")" = "$map: would remove 2 of 4 blocks (kept what touches 2 areas)" ] ||
    fail "$tool --dry-run printed: $out"
  [ "$(sha256sum <"$map")" = "$before" ] || fail "$tool --dry-run changed the map"
  is_png "$work/areas.png" || fail "$tool wrote no PNG"
  out=$("$tool" -f "$work/areas.txt" "$map" home=0,0,0:0) || fail "$tool exited with $?"
  [ "$out" = "$map: removed 2 of 4 blocks (kept what touches 2 areas)" ] || fail "$tool printed: $out"
  [ "$(positions_left)" = "0,6" ] || fail "$tool left the wrong blocks"
}

prefix="$work/prefix"
cmake --install "$work/build" --prefix "$prefix" >/dev/null
for program in mapprune mapprune-preview mapprune-areas; do
  [ -x "$prefix/bin/$program" ] || fail "no bin/$program under the prefix"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || fail "no share/man/man1/$program.1.gz under the prefix"
done
check_prunes "$prefix/bin/mapprune"
check_previews "$prefix/bin/mapprune-preview"
check_areas "$prefix/bin/mapprune-areas"
MANWIDTH=80 man -l "$prefix/share/man/man1/mapprune.1.gz" | grep -q "mapprune - cut a block world" ||
  fail "the installed manual page does not render"
MANWIDTH=80 man -l "$prefix/share/man/man1/mapprune-preview.1.gz" |
  grep -Eq "mapprune-preview +- show what mapprune would keep" ||
  fail "the installed manual page of the preview does not render"
# The NAME line's blanks are stretched to justify it.
page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/mapprune-areas.1.gz" | tr -s ' ')
grep -q "mapprune-areas - keep the places of a block world" <<<"$page" ||
  fail "the installed manual page of mapprune-areas does not render"
# mapprune itself draws nothing: it is not linked against the drawing libraries.
needed=$(readelf -d "$prefix/bin/mapprune" | grep NEEDED)
! grep -Eq 'libcairo|libpng|libpq' <<<"$needed" || fail "mapprune needs a library it does not use: $needed"
grep -q libcairo < <(readelf -d "$prefix/bin/mapprune-preview") || fail "the preview does not link cairo"

# No options: a path that looks like one is still a path.
err=$(cd "$work" && "$prefix/bin/mapprune" --help 1 2>&1 >/dev/null) && fail "--help 1 succeeded"
[[ "$err" == *" unable to open database file" ]] || fail "--help 1 said: $err"

(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/mapprune_*.deb)
contents=$(dpkg-deb -c "$deb")
for program in mapprune mapprune-preview mapprune-areas; do
  grep -q " \./usr/bin/$program\$" <<<"$contents" || fail "package lacks /usr/bin/$program: $contents"
  grep -q " \./usr/share/man/man1/$program\.1\.gz\$" <<<"$contents" ||
    fail "package lacks the manual page $program.1.gz"
done
[ "$(dpkg-deb -f "$deb" Package)" = mapprune ] || fail "wrong package name"
dpkg-deb -f "$deb" Description | grep -q mapprune-areas || fail "the description omits mapprune-areas"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libsqlite3-0' <<<"$depends" || fail "no dependency on SQLite: $depends"
grep -q 'libicu[0-9]' <<<"$depends" || fail "no dependency on ICU: $depends"
grep -q 'libcairo2' <<<"$depends" || fail "no dependency on cairo: $depends"
grep -q 'libpq5' <<<"$depends" || fail "no dependency on libpq: $depends"
dpkg-deb -x "$deb" "$work/unpacked"
check_prunes "$work/unpacked/usr/bin/mapprune"
check_previews "$work/unpacked/usr/bin/mapprune-preview"
check_areas "$work/unpacked/usr/bin/mapprune-areas"
echo "package ok: $(basename "$deb"), Depends: $depends"
