#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A server certificate for the web-mail stand-ins, signed by the test CA of
# tests/peers/testca.sh, for the services' own host names (the program keeps
# them and reaches the stand-in through its "ConnectTo" setting).
#
#   tests/standins/webcert.sh CADIR
#
# CADIR/web.pem|.key   the hosts below; made once, like the rest of CADIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ca=${1:?usage: webcert.sh CADIR}
bash "$here/../peers/testca.sh" "$ca"
ca=$(cd "$ca" && pwd)

exec 8>"$ca/.weblock"
flock 8
san="DNS:mail.live.com,DNS:login.live.com,DNS:*.mail.live.com,DNS:mail.yahoo.com,DNS:login.yahoo.com,DNS:*.mail.yahoo.com,DNS:localhost"
# Made again when the host list grew since.
if [ -s "$ca/web.pem" ] && [ -s "$ca/web.key" ] && [ "$ca/web.pem" -nt "$ca/ca.pem" ] &&
   [ "$(cat "$ca/web.san" 2>/dev/null)" = "$san" ]; then exit 0; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out web.key 2>/dev/null
openssl req -new -key web.key -subj "/O=Conveyo Tests/CN=mail.live.com" -out web.csr
cat > ext.cnf <<CNF
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $san
CNF
openssl x509 -req -in web.csr -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 3650 -sha256 \
  -extfile ext.cnf -out web.pem 2>/dev/null
install -m 0600 web.key "$ca/web.key.tmp" && mv -f "$ca/web.key.tmp" "$ca/web.key"
install -m 0644 web.pem "$ca/web.pem.tmp" && mv -f "$ca/web.pem.tmp" "$ca/web.pem"
printf '%s' "$san" > "$ca/web.san"
