#!/usr/bin/env bash
# conveyo-fetch's man page against the program: every option of the usage
# line documented, the page free of roff warnings, and --version as the
# page's header names the program.
#
#   manpage_test.sh CONVEYO_FETCH MAN_PAGE VERSION
set -euo pipefail
fetch=$1
page=$2
version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$fetch" --version)
[ "$out" = "conveyo-fetch (Conveyo) $version" ] || fail "--version printed \"$out\""

# The usage lines: "Usage: conveyo-fetch ..." and the indented ones after it.
options=$("$fetch" --help | sed -n '/^Usage: /,/^$/p' | grep -o -- '--[a-z-]*' | sort -u)
[ -n "$options" ] || fail "no options in the usage line of --help"
# The tags of the page's items (the line after each .TP), roff's \- as -.
tags=$(awk '/^\.TP/ { getline; print }' "$page" | sed 's/\\-/-/g')
for opt in $options; do
  grep -Eq -- "(^| )$opt([ ,\"]|\$)" <<<"$tags" || fail "$opt has no item in $page"
done

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "roff warnings in $page: $warnings"
