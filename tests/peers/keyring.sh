#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private desktop keyring for the tests: a session D-Bus of its own and a
# GNOME Keyring daemon (Secret Service only) on it, its "login" keyring
# created and unlocked with a test password. Home, data and runtime folders
# all live under DIR.
#
#   tests/peers/keyring.sh start DIR   start; prints KEY=VALUE lines
#   tests/peers/keyring.sh lock DIR    lock the login keyring
#   tests/peers/keyring.sh unlock DIR  restart the keyring daemon with the
#                                      password: the login keyring unlocked,
#                                      as at the next login
#   tests/peers/keyring.sh stop DIR    stop by process id, keep DIR
#
# Printed on start (and kept in DIR/env):
#   DBUS_SESSION_BUS_ADDRESS   the private bus
#   KEYRING_PASSWORD           the login keyring's password
#
# Only the process ids this script recorded are ever signalled.
set -euo pipefail

cmd=${1:?usage: keyring.sh start|lock|unlock|stop DIR}
dir=${2:?usage: keyring.sh start|lock|unlock|stop DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
password=keyring-test-pass

# shellcheck source=pids.sh
source "$(dirname "${BASH_SOURCE[0]}")/pids.sh"

session_env() {
  export HOME=$dir/home XDG_DATA_HOME=$dir/home/.local/share XDG_CONFIG_HOME=$dir/home/.config
  export XDG_RUNTIME_DIR=$dir/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
}

# Waits (up to 10 s) for a name to be owned on the private bus.
wait_name() {
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.1
  done
  echo "$1 did not appear on the bus" >&2
  return 1
}

bus_env() {
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p' "$dir/env")
}

# The password on stdin creates (or opens) and unlocks the login keyring.
start_keyring() {
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >>"$dir/keyring.log" 2>&1 &
  echo $! > "$dir/keyring.pid"
  wait_name org.freedesktop.secrets
}

case $cmd in
start)
  stop_pids "$dir/keyring.pid" "$dir/dbus.pid"
  session_env
  out=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 \
        --address="unix:path=$XDG_RUNTIME_DIR/bus")
  address=$(sed -n 1p <<<"$out")
  sed -n 2p <<<"$out" > "$dir/dbus.pid"
  export DBUS_SESSION_BUS_ADDRESS=$address
  start_keyring
  printf 'DBUS_SESSION_BUS_ADDRESS=%s\nKEYRING_PASSWORD=%s\n' "$address" "$password" | tee "$dir/env"
  ;;
lock)
  session_env
  bus_env
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
  ;;
unlock)
  session_env
  bus_env
  stop_pids "$dir/keyring.pid"
  # The name goes with the old daemon; wait so the new one can take it.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean false' && break
    sleep 0.1
  done
  start_keyring
  ;;
stop)
  stop_pids "$dir/keyring.pid" "$dir/dbus.pid"
  ;;
*)
  echo "unknown command $cmd" >&2
  exit 2
  ;;
esac
