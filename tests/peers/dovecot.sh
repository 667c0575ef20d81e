#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private Dovecot for the tests: POP3, POP3S, IMAP and IMAPS on 127.0.0.1
# ports chosen at start, users from DIR/users, Maildirs under DIR/mail.
# Everything (config, base_dir, pid, log, state) lives in DIR; the system's
# Dovecot configuration and service are neither read nor needed.
#
#   dovecot.sh start DIR [CADIR] [MECHS] [OAUTHURL]
#                                          start (stopping an earlier one in DIR)
#   dovecot.sh stop DIR                    stop it by the pid in DIR/run/master.pid
#   dovecot.sh halt DIR                    stop it and its client sessions (a server
#                                          that goes away: connections drop)
#   dovecot.sh resume DIR                  start a stopped one again on its ports
#   dovecot.sh adduser DIR USER PASSWORD   add or replace a user (a new user
#                                          can log in at once, a replaced
#                                          password counts about a second later)
#
# CADIR holds server.pem/server.key from testca.sh (default: DIR/ca, made on
# first use). MECHS is the SASL mechanism list (default "plain"; "login"
# makes the IMAP greeting announce no AUTH=PLAIN, for the LOGIN command).
# OAUTHURL, when given, is an RFC 7662 introspection endpoint (the sign-in
# stand-in's /introspect): XOAUTH2 and OAUTHBEARER are offered too, their
# tokens checked there, and the token's "username" is the user; password
# logins work as before.
# start prints "pop3=N pop3s=N imap=N imaps=N" and writes the same words,
# one per line, to DIR/ports; DIR/mailuser holds "UID GID" of the mail owner.
# Needs root: Dovecot's login and mail processes run as their own users.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
mailUser=conveyo-mail

usage() { echo "usage: $0 start DIR [CADIR] [MECHS] [OAUTHURL] | stop DIR | halt DIR | resume DIR | adduser DIR USER PASSWORD" >&2; exit 2; }

masterPid() {  # prints the running master's pid, or nothing
  local f=$1/run/master.pid pid
  [ -s "$f" ] || return 0
  pid=$(head -n1 "$f" | tr -dc 0-9)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q dovecot "/proc/$pid/comm" 2>/dev/null && echo "$pid"
  return 0
}

stopDir() {
  local dir=$1 pid i
  pid=$(masterPid "$dir")
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

ensureMailUser() {
  id -u "$mailUser" >/dev/null 2>&1 && return 0
  # Parallel test processes may race to create it.
  (
    flock 8
    id -u "$mailUser" >/dev/null 2>&1 ||
      useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$mailUser"
  ) 8>/tmp/conveyo-mailuser.lock
}

freePorts() {  # four free loopback ports
  python3 - <<'PY'
import socket
socks = []
for _ in range(4):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks:
    s.close()
PY
}

listening() {  # true when every given port is listening on 127.0.0.1
  # Read from /proc rather than by connecting: a probe connection would start
  # login processes that slow the later shutdown.
  python3 - "$@" <<'PY'
import sys
want = {int(p) for p in sys.argv[1:]}
with open("/proc/net/tcp") as f:
    for line in f.readlines()[1:]:
        local, state = line.split()[1], line.split()[3]
        addr, port = local.split(":")
        if state == "0A" and addr == "0100007F":
            want.discard(int(port, 16))
sys.exit(1 if want else 0)
PY
}

addUser() {
  local dir=$1 user=$2 pass=$3 tmp
  # The name becomes a file name in DIR/users.
  [[ $user =~ ^[A-Za-z0-9._-]+$ && $user != .* ]] || { echo "bad user name: $user" >&2; exit 2; }
  mkdir -p "$dir/users"
  tmp=$dir/users/.tmp.$$
  printf '%s:{PLAIN.B64}%s\n' "$user" "$(printf '%s' "$pass" | base64 -w0)" > "$tmp"
  # The auth process runs as the dovecot user.
  chmod 0644 "$tmp"
  mv -f "$tmp" "$dir/users/$user"
}

start() {
  local dir=$1 cadir=${2:-} mechs=${3:-plain} oauthUrl=${4:-}
  [ "$(id -u)" -eq 0 ] || { echo "dovecot.sh needs root" >&2; exit 1; }
  command -v dovecot >/dev/null || { echo "dovecot is not installed (scripts/deps.sh)" >&2; exit 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stopDir "$dir"
  # Login processes (dovenull) and mail processes (the mail user) walk into it.
  chmod 0755 "$dir"
  mkdir -p "$dir/run" "$dir/state" "$dir/mail"
  if [ -z "$cadir" ]; then
    cadir=$dir/ca
    bash "$here/testca.sh" "$cadir"
  fi
  cadir=$(cd "$cadir" && pwd)
  ensureMailUser
  local uid gid
  uid=$(id -u "$mailUser"); gid=$(id -g "$mailUser")
  chown "$uid:$gid" "$dir/mail"
  mkdir -p "$dir/users"
  echo "$uid $gid" > "$dir/mailuser"
  local name
  name=$(printf '%s' "$dir" | md5sum | cut -c1-12)
  # The token passdb goes first, limited to its mechanisms, so it never
  # sees a password login.
  : > "$dir/oauth-passdb.conf"
  if [ -n "$oauthUrl" ]; then
    mechs="$mechs xoauth2 oauthbearer"
    cat > "$dir/dovecot-oauth2.conf.ext" <<EXT
introspection_mode = post
introspection_url = $oauthUrl
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
EXT
    chmod 0644 "$dir/dovecot-oauth2.conf.ext"
    cat > "$dir/oauth-passdb.conf" <<CONF
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/dovecot-oauth2.conf.ext
}
CONF
  fi

  local attempt ports pop3 pop3s imap imaps pid
  for attempt in 1 2 3; do
    read -r pop3 pop3s imap imaps < <(freePorts)
    sed -e "s|@DIR@|$dir|g" -e "s|@CADIR@|$cadir|g" -e "s|@NAME@|$name|g" \
        -e "s|@UID@|$uid|g" -e "s|@GID@|$gid|g" -e "s|@MECHS@|$mechs|g" \
        -e "s|@POP3@|$pop3|g" -e "s|@POP3S@|$pop3s|g" \
        -e "s|@IMAP@|$imap|g" -e "s|@IMAPS@|$imaps|g" \
        "$here/dovecot/dovecot.conf.in" > "$dir/dovecot.conf"
    rm -f "$dir/ports"
    if ! dovecot -c "$dir/dovecot.conf" 2>>"$dir/start.err"; then
      continue
    fi
    local i
    for i in $(seq 100); do
      pid=$(masterPid "$dir")
      [ -n "$pid" ] || break    # master gave up (a port taken meanwhile)
      if listening "$pop3" "$pop3s" "$imap" "$imaps"; then
        printf 'pop3=%s\npop3s=%s\nimap=%s\nimaps=%s\n' "$pop3" "$pop3s" "$imap" "$imaps" > "$dir/ports"
        echo "pop3=$pop3 pop3s=$pop3s imap=$imap imaps=$imaps"
        return 0
      fi
      sleep 0.1
    done
    stopDir "$dir"
  done
  echo "Dovecot did not start; see $dir/dovecot.log and $dir/start.err" >&2
  tail -n 20 "$dir/start.err" "$dir/dovecot.log" >&2 2>/dev/null || true
  exit 1
}

halt() {  # the master's children by pid: its sessions outlive a stopped master
  local dir=$1 pid kids k
  pid=$(masterPid "$dir")
  [ -n "$pid" ] || return 0
  kids=$(ps -o pid= --ppid "$pid" | tr -d ' ')
  stopDir "$dir"
  for k in $kids; do kill -KILL "$k" 2>/dev/null || true; done
}

resume() {  # the config and ports of the last start; clients see the same server come back
  local dir=$1 i pop3 pop3s imap imaps
  stopDir "$dir"
  pop3=$(sed -n 's/^pop3=//p' "$dir/ports"); pop3s=$(sed -n 's/^pop3s=//p' "$dir/ports")
  imap=$(sed -n 's/^imap=//p' "$dir/ports"); imaps=$(sed -n 's/^imaps=//p' "$dir/ports")
  dovecot -c "$dir/dovecot.conf" 2>>"$dir/start.err" || exit 1
  for i in $(seq 100); do
    listening "$pop3" "$pop3s" "$imap" "$imaps" && return 0
    sleep 0.1
  done
  echo "Dovecot did not come back on its ports; see $dir/dovecot.log" >&2
  exit 1
}

case "${1:-}" in
  start) [ $# -ge 2 ] || usage; start "$2" "${3:-}" "${4:-}" "${5:-}" ;;
  stop) [ $# -eq 2 ] || usage; stopDir "$2" ;;
  halt) [ $# -eq 2 ] || usage; halt "$2" ;;
  resume) [ $# -eq 2 ] || usage; resume "$2" ;;
  adduser) [ $# -eq 4 ] || usage; addUser "$2" "$3" "$4" ;;
  *) usage ;;
esac
