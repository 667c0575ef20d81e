#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the build and the tests need, when missing
# (dpkg-dev for the package's library dependencies, man-db and groff-base to
# read the man page, clang and its libFuzzer runtime for scripts/fuzz.sh,
# icewm and openbox: window managers with and without a tray for the
# screenshots under Xvfb, libsecret for the desktop keyring and GNOME Keyring
# with a private session bus for its tests, lintian, appstream and
# desktop-file-utils for the package test's checks).
# A warm machine with everything present skips apt entirely.
set -euo pipefail

packages=(
  cmake g++ make pkg-config libgtest-dev libssl-dev libcurl4-openssl-dev qt6-base-dev
  openssl python3 xvfb libxcb1-dev libxcb-xtest0-dev icewm openbox
  dovecot-core dovecot-pop3d dovecot-imapd
  libsecret-1-dev gnome-keyring dbus-daemon dbus-bin
  postfix
  dpkg-dev man-db groff-base lintian appstream desktop-file-utils
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"

# The Dovecot and Postfix packages would start system servers on the mail
# ports. The tests run private ones (tests/peers/dovecot.sh, smtpd.sh), so
# while installing, a policy-rc.d keeps services from starting, and a system
# server brought in by this install is stopped and disabled; one the machine
# already had is left alone.
newDovecot=0
newPostfix=0
for p in "${missing[@]}"; do
  [[ $p == dovecot-* ]] && newDovecot=1
  [[ $p == postfix ]] && newPostfix=1
done
# Postfix: "No configuration" writes no main.cf, so no system Postfix can run.
if [ $newPostfix -eq 1 ]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
fi
policy=/usr/sbin/policy-rc.d
ownPolicy=0
if [ $((newDovecot + newPostfix)) -gt 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 0755 "$policy"
  ownPolicy=1
fi

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [ $ownPolicy -eq 1 ]; then $sudo rm -f "$policy"; fi
hasSystemd=0
command -v systemctl >/dev/null && [ -d /run/systemd/system ] && hasSystemd=1
if [ $newPostfix -eq 1 ] && [ $hasSystemd -eq 1 ]; then
  $sudo systemctl disable --now postfix.service >/dev/null 2>&1 || true
fi
if [ $newDovecot -eq 1 ]; then
  if [ $hasSystemd -eq 1 ]; then
    $sudo systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
  fi
  if [ -s /run/dovecot/master.pid ]; then
    pid=$(head -n1 /run/dovecot/master.pid | tr -dc 0-9)
    if [ -n "$pid" ] && grep -q dovecot "/proc/$pid/comm" 2>/dev/null; then $sudo kill -TERM "$pid" || true; fi
  fi
fi
