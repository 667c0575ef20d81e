#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private Postfix instance for the SMTP tests: loopback only, high ports
# chosen at run time, its own configuration, queue and mail folders under DIR,
# delivery into Maildirs. AUTH (PLAIN, LOGIN) is checked by a private Dovecot
# instance that only serves authentication, on a unix socket under DIR.
#
#   tests/peers/smtpd.sh start DIR [CADIR] [OAUTHURL]
#                                            start; prints KEY=VALUE lines
#   tests/peers/smtpd.sh stop DIR            stop by process id, keep DIR
#
# Printed on start:
#   SMTP_PORT       plain SMTP, no AUTH
#   SMTP_AUTH_PORT  plain SMTP, AUTH offered with LOGIN alone, required to send
#   SMTPS_PORT      TLS from the first byte (certificate from the test CA),
#                   AUTH PLAIN and LOGIN offered, not required
#   SUBMISSION_PORT plain until STARTTLS, which is required before anything
#                   else; AUTH PLAIN and LOGIN offered only after it, and
#                   required to send
#   SMTP_USER / SMTP_PASS   the one login (the password holds a ":", no blank)
#   MAIL_DOMAIN     the domain delivered locally (test.example); any other
#                   recipient is refused at RCPT with 554
#   MAILDIR_BASE    <MAILDIR_BASE>/<local part>/ is the Maildir of
#                   alice, bob and carol; every other local part of the
#                   domain goes to <MAILDIR_BASE>/other/
#   CA_FILE         the test CA certificate that signed the server's
#
# OAUTHURL, when given, is an RFC 7662 introspection endpoint (the sign-in
# stand-in's /introspect): the ports that offer PLAIN offer XOAUTH2 and
# OAUTHBEARER too, their tokens checked there; the token's "username" is the
# login.
#
# Runs as root (Postfix's master needs it). Starting again on a DIR whose
# instance still runs stops that instance first.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?usage: smtpd.sh start|stop DIR [CADIR]}
dir=${2:?usage: smtpd.sh start|stop DIR [CADIR]}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

etc=$dir/etc
queue=$dir/queue
dc=$dir/dovecot
postfix_bin=/usr/sbin/postfix
dovecot_bin=/usr/sbin/dovecot

# shellcheck source=pids.sh
source "$(dirname "${BASH_SOURCE[0]}")/pids.sh"

do_stop() {
  stop_pids "$queue/pid/master.pid" "$dc/run/master.pid"
}

# A port nobody listens on now. Another process may still take it before
# Postfix binds; start() then tries again with fresh ports.
free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-60999 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# The queue folders with the owners and modes Postfix checks for. Made here
# rather than by "postfix start", whose checks of the installation take
# several seconds per start.
make_queue() {
  local d
  install -d -m 0755 -o root -g root "$queue" "$queue/pid"
  for d in active bounce corrupt defer deferred flush hold incoming private saved trace; do
    install -d -m 0700 -o postfix -g root "$queue/$d"
  done
  install -d -m 0730 -o postfix -g postdrop "$queue/maildrop"
  install -d -m 0710 -o postfix -g postdrop "$queue/public"
}

wait_port() {  # port: until something listens (up to 10 s)
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

write_master_cf() {
  cat > "$etc/master.cf" <<EOF
127.0.0.1:$port inet n - n - - smtpd
127.0.0.1:$aport inet n - n - - smtpd
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_sasl_mechanism_filter=login
  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject
127.0.0.1:$mport inet n - n - - smtpd
  -o smtpd_tls_security_level=encrypt
  -o smtpd_tls_auth_only=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject
127.0.0.1:$sport inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
cleanup   unix n - n - 0 cleanup
qmgr      unix n - n 300 1 qmgr
tlsmgr    unix - - n 1000? 1 tlsmgr
rewrite   unix - - n - - trivial-rewrite
bounce    unix - - n - 0 bounce
defer     unix - - n - 0 bounce
trace     unix - - n - 0 bounce
verify    unix - - n - 1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n - - proxymap
proxywrite unix - - n - 1 proxymap
smtp      unix - - n - - smtp
relay     unix - - n - - smtp
showq     unix n - n - - showq
error     unix - - n - - error
retry     unix - - n - - error
discard   unix - - n - - discard
local     unix - n n - - local
virtual   unix - n n - - virtual
anvil     unix - - n - 1 anvil
scache    unix - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
EOF
}

# The token passdb for the auth Dovecot (nothing without an address): first,
# and limited to its mechanisms, so it never sees a password login.
oauth_passdb() {
  [ -n "$1" ] || return 0
  cat > "$dc/oauth2.conf.ext" <<EXT
introspection_mode = post
introspection_url = $1
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
EXT
  chmod 0644 "$dc/oauth2.conf.ext"
  printf 'passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = %s\n}\n' "$dc/oauth2.conf.ext"
}

do_start() {
  [ "$(id -u)" -eq 0 ] || { echo "smtpd.sh: must run as root" >&2; exit 1; }
  [ -x "$postfix_bin" ] || { echo "smtpd.sh: postfix is not installed (scripts/deps.sh)" >&2; exit 1; }
  [ -x "$dovecot_bin" ] || { echo "smtpd.sh: dovecot is not installed (scripts/deps.sh)" >&2; exit 1; }
  do_stop

  local cadir=${1:-$dir/ca} oauthUrl=${2:-}
  bash "$here/testca.sh" "$cadir" >/dev/null

  rm -rf "$etc" "$queue" "$dir/data" "$dc" "$dir/mail"
  mkdir -p "$etc" "$queue" "$dir/data" "$dir/mail" "$dc/run" "$dc/state"
  # The Postfix daemons run as the postfix user and must reach these.
  chmod 0755 "$dir" "$etc" "$dir/mail"
  chown postfix: "$dir/data"
  chown nobody:nogroup "$dir/mail"
  # A private copy of the key: Postfix refuses keys others can change.
  install -m 0644 "$cadir/server.pem" "$etc/server.pem"
  install -m 0600 "$cadir/server.key" "$etc/server.key"

  local user=relay pass='s3cret:pa55w0rd'
  # A hash, not {PLAIN}: the ":" of the password would end the field.
  printf '%s:{SHA256}%s\n' "$user" "$(printf '%s' "$pass" | openssl dgst -sha256 -binary | base64)" > "$dc/users"
  chmod 0644 "$dc/users"

  cat > "$dc/dovecot.conf" <<EOF
# Authentication only: no mail protocols, no network listeners.
protocols =
base_dir = $dc/run
state_dir = $dc/state
log_path = $dc/dovecot.log
instance_name = conveyo-smtpd-auth-$$
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login${oauthUrl:+ xoauth2 oauthbearer}
auth_failure_delay = 0
$(oauth_passdb "$oauthUrl")
passdb {
  driver = passwd-file
  args = username_format=%u $dc/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}
service auth {
  unix_listener smtpd-auth {
    mode = 0666
  }
}
# No growing delay after wrong passwords (the tests try some on purpose).
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
  # Daemons get no inherited output: a caller reading our output through a
  # pipe would otherwise wait for them to end.
  "$dovecot_bin" -c "$dc/dovecot.conf" </dev/null >"$dc/start.log" 2>&1 || {
    echo "smtpd.sh: dovecot did not start:" >&2; cat "$dc/start.log" >&2; exit 1; }

  cat > "$etc/mailboxes" <<EOF
alice@test.example alice/
bob@test.example bob/
carol@test.example carol/
@test.example other/
EOF

  cat > "$etc/main.cf" <<EOF
compatibility_level = 3.6
config_directory = $etc
queue_directory = $queue
data_directory = $dir/data
mail_owner = postfix
setgid_group = postdrop
myhostname = conveyo-smtpd.test.example
mydomain = test.example
myorigin = test.example
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mydestination =
mynetworks = 127.0.0.1/32
maillog_file = $dir/maillog
maillog_file_prefixes = $dir
alias_maps =
alias_database =
biff = no
# Nothing ever leaves this machine: mail for other domains is refused at
# RCPT, and whatever still tries to leave (bounces) ends in an error.
smtpd_relay_restrictions = reject_unauth_destination
default_transport = error:no outside delivery in tests
relay_transport = error:no outside delivery in tests
local_transport = error:no local delivery in tests
notify_classes =
# The relay filter writes X-Original-To headers of its own; keep the
# server's copy of the envelope recipient out of the way.
enable_original_recipient = no
# Deliver every test.example address into a Maildir under mail/.
virtual_mailbox_domains = test.example
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = texthash:$etc/mailboxes
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_minimum_uid = 100
# Keep the message as the client sent it: no header rewriting or added
# headers for loopback clients, no size limit that a benchmark would hit.
local_header_rewrite_clients =
message_size_limit = 0
mailbox_size_limit = 0
virtual_mailbox_limit = 0
smtpd_banner = \$myhostname ESMTP
# TLS for the wrapper-mode and submission ports.
smtpd_tls_chain_files = $etc/server.key, $etc/server.pem
smtpd_tls_security_level = none
smtpd_tls_loglevel = 0
# AUTH through the private Dovecot.
smtpd_sasl_type = dovecot
smtpd_sasl_path = $dc/run/smtpd-auth
smtpd_sasl_security_options = noanonymous
smtpd_sasl_auth_enable = no
# Many quick connections in the benchmarks and tests.
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
smtpd_client_message_rate_limit = 0
smtpd_error_sleep_time = 0
smtpd_soft_error_limit = 1000
smtpd_hard_error_limit = 1000
in_flow_delay = 0
EOF

  # The daemons drop to the postfix and nobody users; a DIR below a private
  # folder (a TMPDIR under /root, say) would fail in confusing ways later.
  if ! runuser -u postfix -- test -r "$etc/main.cf" 2>/dev/null; then
    echo "smtpd.sh: the postfix user cannot reach $dir; use a folder every user can enter (e.g. under /tmp)" >&2
    do_stop; exit 1
  fi
  make_queue
  local port sport aport mport tries=0
  while :; do
    port=$(free_port); sport=$(free_port); aport=$(free_port); mport=$(free_port)
    if [ "$(printf '%s\n' "$port" "$sport" "$aport" "$mport" | sort -u | wc -l)" -eq 4 ]; then
      write_master_cf
      # -w: returns once the daemon is up, non-zero when it could not start
      # (a port taken in the meantime, for one).
      if /usr/lib/postfix/sbin/master -c "$etc" -w </dev/null >"$dir/start.log" 2>&1; then break; fi
    fi
    tries=$((tries + 1))
    if [ $tries -ge 5 ]; then
      echo "smtpd.sh: postfix did not start:" >&2; cat "$dir/start.log" >&2
      tail -5 "$dir/maillog" >&2 2>/dev/null || true
      do_stop; exit 1
    fi
  done

  for p in "$port" "$aport" "$sport" "$mport"; do
    wait_port "$p" || { echo "smtpd.sh: nothing listens on port $p" >&2; do_stop; exit 1; }
  done
  [ -S "$dc/run/smtpd-auth" ] || { echo "smtpd.sh: dovecot auth socket missing; see $dc/dovecot.log" >&2; do_stop; exit 1; }

  echo "SMTP_PORT=$port"
  echo "SMTP_AUTH_PORT=$aport"
  echo "SMTPS_PORT=$sport"
  echo "SUBMISSION_PORT=$mport"
  echo "SMTP_USER=$user"
  echo "SMTP_PASS=$pass"
  echo "MAIL_DOMAIN=test.example"
  echo "MAILDIR_BASE=$dir/mail"
  echo "CA_FILE=$cadir/ca.pem"
}

case "$cmd" in
  start) shift 2; do_start "$@" ;;
  stop) do_stop ;;
  *) echo "usage: smtpd.sh start|stop DIR [CADIR]" >&2; exit 2 ;;
esac
