#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# conveyo-fetch against fetchmail and mpop on the same private Dovecot and
# Postfix: builds a release tree (build-rel, or the folder given), installs
# fetchmail and mpop when they are missing (benchmark-only packages, never
# installed by the test command) and runs forward_bench.
#
#   bash bench/fetchmail_compare.sh [BUILD_DIR] [forward_bench arguments...]
#
# Default arguments: --fetchmail --runs 3 (every scenario but link and raw);
# the distant-server figures: --fetchmail --mpop --runs 3 link raw. Needs
# root: the servers run as their own users, and apt-get installs the
# packages.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-rel
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ] && [ "$1" != pop ] && [ "$1" != poptls ] &&
   [ "$1" != imap ] && [ "$1" != imaptls ] && [ "$1" != big ] && [ "$1" != noop ] &&
   [ "$1" != link ] && [ "$1" != raw ]; then
  build=$1
  shift
fi
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--fetchmail --runs 3)

if [ "$(id -u)" -ne 0 ]; then
  echo "fetchmail_compare.sh: the local mail servers need root" >&2
  exit 1
fi
bash scripts/deps.sh
missing=()
command -v fetchmail >/dev/null || missing+=(fetchmail)
command -v mpop >/dev/null || missing+=(mpop)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCONVEYO_GUI=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target conveyo-fetch forward_bench
exec "$build/bench/forward_bench" "${args[@]}"
