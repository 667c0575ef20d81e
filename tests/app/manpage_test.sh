#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# conveyo-fetch's man page against the program: every option of the usage
# line documented, the page free of roff warnings, --version as the page's
# header names the program, and --help saying where passwords are kept.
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

# --help ends by saying where this user's passwords are kept.
conf=$(mktemp -d)
trap 'rm -rf "$conf"' EXIT
where=$(XDG_CONFIG_HOME=$conf "$fetch" --help | tail -n 1)
[ "$where" = "For this user: Passwords are kept in the settings file $conf/Harwick/Conveyo.conf, readable only by you." ] ||
  fail "--help ends with \"$where\""
mkdir -p "$conf/Harwick"
printf 'Secrets=keyring\n' > "$conf/Harwick/Conveyo.conf"
where=$(XDG_CONFIG_HOME=$conf "$fetch" --help | tail -n 1)
[ "$where" = "For this user: Passwords are kept in the desktop keyring." ] || fail "--help ends with \"$where\""

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "roff warnings in $page: $warnings"
