#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes a test CA and server certificates for the loopback peers (Dovecot,
# the SMTP sink, openssl s_server, the in-process scripted server).
#
#   tests/peers/testca.sh OUTDIR
#
# OUTDIR/ca.pem            the test CA (give it to the client as CAFile)
# OUTDIR/server.pem|.key   localhost, 127.0.0.1, ::1; signed by the CA
# OUTDIR/other.pem|.key    other.invalid only; signed by the CA
# OUTDIR/selfsigned.pem|.key  localhost, 127.0.0.1, ::1; self-signed
# OUTDIR/expired.pem|.key  localhost, 127.0.0.1, ::1; signed by the CA, expired in 2021
#
# Idempotent: a complete folder is left alone. Safe to run from parallel
# test processes (the folder is locked while it is made).
set -euo pipefail

out=${1:?usage: testca.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

exec 9>"$out/.lock"
flock 9

files=(ca.pem server.pem server.key other.pem other.key selfsigned.pem selfsigned.key expired.pem expired.key)
complete=1
for f in "${files[@]}"; do [ -s "$out/$f" ] || complete=0; done
[ -f "$out/.done" ] || complete=0
if [ $complete -eq 1 ]; then exit 0; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
localsan="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

# CA
newkey ca.key
openssl req -x509 -new -key ca.key -sha256 -days 3650 -subj "/O=Conveyo Tests/CN=Conveyo Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem

# Leaf certificates are issued through `openssl ca` so a validity window in
# the past can be given for the expired one.
mkdir -p db && : > db/index.txt && echo 1000 > db/serial
cat > ca.cnf <<CNF
[ca]
default_ca = testca
[testca]
dir = $work/db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $work/ca.pem
private_key = $work/ca.key
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
organizationName = optional
[leaf_local]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
[leaf_other]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
CNF

issue() {  # name cn extensions [ca dates...]
  local name=$1 cn=$2 ext=$3; shift 3
  newkey "$name.key"
  openssl req -new -key "$name.key" -subj "/O=Conveyo Tests/CN=$cn" -out "$name.csr"
  openssl ca -batch -notext -config ca.cnf -extensions "$ext" -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
}
issue server localhost leaf_local -days 3650
issue other other.invalid leaf_other -days 3650
issue expired localhost leaf_local -startdate 20200101000000Z -enddate 20210101000000Z

newkey selfsigned.key
openssl req -x509 -new -key selfsigned.key -sha256 -days 3650 -subj "/O=Conveyo Tests/CN=localhost" \
  -addext "$localsan" -addext "basicConstraints=critical,CA:FALSE" -out selfsigned.pem

for f in "${files[@]}" ca.key; do install -m 0644 "$f" "$out/$f.tmp" && mv -f "$out/$f.tmp" "$out/$f"; done
chmod 0600 "$out"/*.key
: > "$out/.done"
