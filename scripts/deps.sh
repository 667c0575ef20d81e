#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# A warm machine with everything present skips apt entirely.
set -euo pipefail

packages=(
  cmake g++ make pkg-config libgtest-dev libssl-dev libcurl4-openssl-dev qt6-base-dev
  openssl python3 xvfb libxcb1-dev
  dovecot-core dovecot-pop3d dovecot-imapd
  postfix
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"

# The Dovecot packages would start a system Dovecot on ports 110/143/993/995.
# The tests run private ones (tests/peers/dovecot.sh), so while installing, a
# policy-rc.d keeps services from starting, and a system Dovecot brought in by
# this install is stopped and disabled.
newDovecot=0
for p in "${missing[@]}"; do [[ $p == dovecot-* || $p == postfix ]] && newDovecot=1; done
# Postfix: "No configuration" writes no main.cf, so no system Postfix can run
# (on port 25 or anywhere); the tests run a private one (tests/peers/smtpd.sh).
if [[ " ${missing[*]} " == *" postfix "* ]]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
fi
policy=/usr/sbin/policy-rc.d
ownPolicy=0
if [ $newDovecot -eq 1 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 0755 "$policy"
  ownPolicy=1
fi

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [ $ownPolicy -eq 1 ]; then $sudo rm -f "$policy"; fi
if [ $newDovecot -eq 1 ]; then
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
    $sudo systemctl disable --now postfix.service >/dev/null 2>&1 || true
  fi
  if [ -s /run/dovecot/master.pid ]; then
    pid=$(head -n1 /run/dovecot/master.pid | tr -dc 0-9)
    if [ -n "$pid" ] && grep -q dovecot "/proc/$pid/comm" 2>/dev/null; then $sudo kill -TERM "$pid" || true; fi
  fi
fi
