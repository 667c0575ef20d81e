#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# A warm machine with everything present skips apt entirely.
set -euo pipefail

packages=(
  cmake g++ make pkg-config libgtest-dev libssl-dev libcurl4-openssl-dev qt6-base-dev
  openssl python3 xvfb
  dovecot-core dovecot-pop3d dovecot-imapd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
