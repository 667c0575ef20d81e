#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A forwarding pass against local servers, end to end, without touching the
# user's own settings or mail:
#   - a private Dovecot (POP3 and IMAP over TLS) with two mailboxes and a few
#     sample messages,
#   - a private Postfix that delivers everything for test.example into
#     Maildirs,
#   - a throwaway settings folder with a POP account (leave mail on the
#     server) and an IMAP-over-TLS account (delete after forwarding),
# then `conveyo-fetch` once, or, with --desktop, the desktop program on those
# settings until you close it (press Get Mail to forward). The servers listen
# on 127.0.0.1 only, on free high ports, and are stopped by process id at the
# end. The folder with the forwarded messages is kept and named at the end.
#
#   bash scripts/demo.sh [--desktop] [BUILD_DIR]   (default: build; built when needed)
#   bash scripts/demo.sh --fetch PATH              the headless pass with that
#                                                  conveyo-fetch (an installed one)
#
# The demo's folder is made in $TMPDIR (default /tmp).
#
# Needs root (Dovecot and Postfix run their processes as their own users).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
desktop=0
fetch=""
case "${1:-}" in
  --desktop) desktop=1; shift ;;
  --fetch)
    fetch=${2:-}
    if [ ! -x "$fetch" ]; then
      echo "demo.sh: --fetch needs the path of a conveyo-fetch program, not \"$fetch\"." >&2
      exit 2
    fi
    shift 2 ;;
esac
build=${1:-build}

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: the local mail servers need root; run it as root (or with sudo)." >&2
  exit 1
fi

if [ -z "$fetch" ]; then
  fetch=$build/app/conveyo-fetch
  if [ ! -x "$fetch" ]; then
    bash scripts/deps.sh
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONVEYO_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target conveyo-fetch
  fi
fi
fetch=$(cd "$(dirname "$fetch")" && pwd)/$(basename "$fetch")
gui=$build/ui/conveyo
if [ $desktop -eq 1 ] && [ ! -x "$gui" ]; then
  echo "demo.sh: the desktop program is not built ($gui)." >&2
  exit 1
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/conveyo-demo.XXXXXX")
chmod 0755 "$demo"
peers=$root/tests/peers

stop_servers() {
  bash "$peers/dovecot.sh" stop "$demo/dovecot" >/dev/null 2>&1 || true
  bash "$peers/smtpd.sh" stop "$demo/smtpd" >/dev/null 2>&1 || true
}
trap stop_servers EXIT

echo "Starting the local servers (folder $demo)"
bash "$peers/testca.sh" "$demo/ca" >/dev/null
# Output to files: the servers' daemons keep a pipe open for as long as they run.
bash "$peers/smtpd.sh" start "$demo/smtpd" "$demo/ca" >"$demo/smtpd.env" 2>"$demo/smtpd.err" || {
  cat "$demo/smtpd.err" >&2; exit 1; }
bash "$peers/dovecot.sh" start "$demo/dovecot" "$demo/ca" >"$demo/dovecot.env" 2>"$demo/dovecot.err" || {
  cat "$demo/dovecot.err" >&2; exit 1; }

smtp_port=$(sed -n 's/^SMTP_PORT=//p' "$demo/smtpd.env")
maildirs=$(sed -n 's/^MAILDIR_BASE=//p' "$demo/smtpd.env")
pop3=$(sed -n 's/^pop3=//p' "$demo/dovecot/ports")
imaps=$(sed -n 's/^imaps=//p' "$demo/dovecot/ports")
read -r mail_uid mail_gid < "$demo/dovecot/mailuser"

# Two mailboxes with sample messages (CR LF line ends, as a mail server keeps them).
deliver() {  # user n subject body
  local md=$demo/dovecot/mail/$1/Maildir
  mkdir -p "$md/new" "$md/cur" "$md/tmp"
  printf 'From: Sender %s <sender%s@example.org>\r\nTo: %s@example.net\r\nSubject: %s\r\nDate: Sun, 13 Dec 2026 10:0%s:00 +0000\r\nMessage-ID: <demo-%s-%s@example.org>\r\n\r\n%s\r\n' \
    "$2" "$2" "$1" "$3" "$2" "$1" "$2" "$4" > "$md/new/$(date +%s).demo$2.$1"
  chown -R "$mail_uid:$mail_gid" "$demo/dovecot/mail/$1"
}
bash "$peers/dovecot.sh" adduser "$demo/dovecot" pat 'pop-secret'
bash "$peers/dovecot.sh" adduser "$demo/dovecot" ian 'imap-secret'
deliver pat 1 "Hello from POP" "The first sample message."
deliver pat 2 "Line starting with a dot" $'Dots stay as they are:\r\n.a line that starts with a dot\r\n..and one with two'
deliver pat 3 "Third" "The last message of the POP mailbox."
deliver ian 1 "Hello from IMAP" "Read over TLS and deleted after forwarding."
deliver ian 2 "Second IMAP message" "Also forwarded."

# Settings: the account record is nine TAB-terminated fields (\t in the file).
b64() { printf '%s' "$1" | base64 -w0; }
record() {  # addr pass server fwd user leave secure enable type
  printf '%s\\t%s\\t%s\\t\\t%s\\t%s\\t%s\\t%s\\t%s\\t' "$(b64 "$1:$2")" "$3" "$4" "$(b64 "$5")" "$6" "$7" "$8" "$9"
}
mkdir -p "$demo/config/Harwick" "$demo/data"
chmod 0700 "$demo/config" "$demo/config/Harwick" "$demo/data"
{
  echo "# Conveyo demo settings"
  echo "SMTPHost=127.0.0.1:$smtp_port"
  echo "dftFwd=alice@test.example"
  echo "CAFile=$demo/ca/ca.pem"
  echo "Account1=$(record pat@example.net pop-secret "127.0.0.1:$pop3" '(default)' pat -1 0 -1 POP)"
  echo "Account2=$(record ian@example.net imap-secret "127.0.0.1:$imaps" bob@test.example ian 0 -1 -1 IMAP)"
} > "$demo/config/Harwick/Conveyo.conf"
chmod 0600 "$demo/config/Harwick/Conveyo.conf"

set +e
if [ $desktop -eq 1 ]; then
  echo
  echo "Starting the desktop program on the demo settings: press Get Mail, watch"
  echo "the run end with \"Done\", then close it with File > Exit."
  XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data "$gui"
  rc=$?
else
  echo
  echo "Running conveyo-fetch"
  echo "---------------------"
  XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data "$fetch"
  rc=$?
  echo "---------------------"
  echo "conveyo-fetch exit status: $rc"
fi
set -e

# Postfix delivers after it has accepted the message: wait for the queue.
count() { find "$maildirs/$1/new" "$maildirs/$1/cur" -type f 2>/dev/null | wc -l; }
for _ in $(seq 100); do
  [ "$(count alice)" -ge 3 ] && [ "$(count bob)" -ge 2 ] && break
  sleep 0.1
done

echo
echo "Forwarded messages (Maildirs of the local SMTP server):"
echo "  $maildirs/alice/new  ($(count alice) messages from the POP account)"
echo "  $maildirs/bob/new    ($(count bob) messages from the IMAP account)"
echo "Left on the POP server: $(find "$demo/dovecot/mail/pat/Maildir" -type f -path '*/[nc][eu][wr]/*' | wc -l) messages;" \
     "on the IMAP server: $(find "$demo/dovecot/mail/ian/Maildir" -type f -path '*/[nc][eu][wr]/*' | wc -l)."
echo "Index of forwarded messages: $demo/data/Conveyo/Conveyo Index"
echo "Remove the folder when done: rm -rf $demo"
exit "$rc"
