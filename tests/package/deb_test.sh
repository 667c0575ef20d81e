#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package, as a user gets it: built by CPack from this build
# folder (no second build), free of lintian errors and warnings, unpacked
# into a clean folder, every file where the installed programs look for it,
# the menu entry and the AppStream metainfo valid, and the demo's headless
# pass run with the packaged conveyo-fetch against local servers.
#
#   deb_test.sh CPACK BUILD_DIR VERSION      (needs root for the demo's servers)
set -euo pipefail
cpack=$1
build=$2
version=$3
src=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d /tmp/conveyo-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The demo's mail servers run as their own users and need to reach their folders.
chmod 0755 "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
deb=$work/out/conveyo_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls -l "$work/out" >&2; fail "no package $deb"; }

# Debian's own checks, failing on any error or warning. This package comes
# from the sanitizer build; tags only that build causes would be named here
# (--suppress-tags), each with its reason.
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || { echo "$lint" >&2; fail "lintian found problems"; }

# The control fields a package manager goes by.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = conveyo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = mail ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
for lib in libc6 libssl3 libcurl4 libqt6widgets6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

tree=$work/root
dpkg -x "$deb" "$tree"
for f in usr/bin/conveyo usr/bin/conveyo-fetch \
  usr/share/applications/conveyo.desktop \
  usr/share/icons/hicolor/256x256/apps/conveyo.png \
  usr/share/conveyo/Conveyo.html \
  usr/share/metainfo/example.harwick.conveyo.metainfo.xml \
  usr/share/man/man1/conveyo.1.gz \
  usr/share/man/man1/conveyo-fetch.1.gz \
  usr/share/doc/conveyo/copyright \
  usr/share/doc/conveyo/changelog.gz \
  usr/share/doc/conveyo/examples/conveyo-fetch.service \
  usr/share/doc/conveyo/examples/conveyo-fetch.timer \
  usr/share/doc/conveyo/examples/conveyo-fetch-watch.service; do
  [ -f "$tree/$f" ] || fail "$f is not in the package"
done
# The changelog's latest entry and the metainfo's release are this version.
top=$(zcat "$tree/usr/share/doc/conveyo/changelog.gz" | head -n 1)
[[ $top == "conveyo ($version) "* ]] || fail "the changelog begins \"$top\", not with $version"
grep -q "<release version=\"$version\"" "$tree/usr/share/metainfo/example.harwick.conveyo.metainfo.xml" ||
  fail "the metainfo names no release $version"
# Help Topics opens the page from ../share/conveyo beside the program; the
# menu entry names the program and the icon by their installed names.
[ -f "$tree/usr/bin/../share/conveyo/Conveyo.html" ] || fail "help page not beside the program"
desktop=$tree/usr/share/applications/conveyo.desktop
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
[ -x "$tree/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
[ -f "$tree/usr/share/icons/hicolor/256x256/apps/$icon_name.png" ] || fail "Icon=$icon_name is not installed"
desktop-file-validate "$desktop" || fail "the menu entry is not valid"
metainfo_out=$(appstreamcli validate --no-net "$tree/usr/share/metainfo/example.harwick.conveyo.metainfo.xml" 2>&1) ||
  { echo "$metainfo_out" >&2; fail "the AppStream metainfo is not valid"; }
if grep -q '^[EW]:' <<<"$metainfo_out"; then echo "$metainfo_out" >&2; fail "the AppStream metainfo has warnings"; fi
for p in conveyo conveyo-fetch; do
  if ldd "$tree/usr/bin/$p" | grep -q 'not found'; then fail "$p lacks libraries: $(ldd "$tree/usr/bin/$p")"; fi
done
for p in conveyo conveyo-fetch; do
  man -l "$tree/usr/share/man/man1/$p.1.gz" 2>/dev/null | grep -q "$p" || fail "the man page of $p does not read"
done
# conveyo's page has an item for the one option the program takes, which
# the program names when it is given another.
if said=$(QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 "$tree/usr/bin/conveyo" --no-such-option 2>&1 >/dev/null); then
  fail "conveyo took an unknown option"
fi
option=$(sed -n 's/.*the only one is \(--[a-z-]*\).*/\1/p' <<<"$said")
[ -n "$option" ] || fail "conveyo names no option of its own: $said"
items=$(zcat "$tree/usr/share/man/man1/conveyo.1.gz" | awk '/^\.TP/ { getline; print }' | sed 's/\\-/-/g')
grep -q -- "$option" <<<"$items" || fail "conveyo's man page has no item for $option"

out=$("$tree/usr/bin/conveyo-fetch" --version)
[ "$out" = "conveyo-fetch (Conveyo) $version" ] || fail "--version printed \"$out\""

# The demo's pass with the packaged runner: 3 messages from the POP account,
# 2 from the IMAP one.
demo_out=$(TMPDIR=$work bash "$src/scripts/demo.sh" --fetch "$tree/usr/bin/conveyo-fetch" 2>&1) || {
  echo "$demo_out" >&2; fail "the demo's pass ended with an error"; }
grep -q '(3 messages from the POP account)' <<<"$demo_out" &&
  grep -q '(2 messages from the IMAP account)' <<<"$demo_out" || {
  echo "$demo_out" >&2; fail "the demo's messages did not all arrive"; }
echo "package $deb: fields, files and the demo's pass all right"
