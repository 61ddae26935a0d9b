#!/bin/sh
# Makes throw-away certificates for tests of the platform client:
#   ca.crt ca.key          the test authority
#   box.crt                the authority again, under the platform's file name
#   server.crt server.key  the fake gateway (names localhost, 127.0.0.1)
#   app.crt app.key        the application's client certificate
#   other-ca.crt other.crt other.key  a client the fake does not trust
# Usage: make-test-certs.sh DIR
set -eu
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

days=2
subj() { printf '/CN=%s' "$1"; }

make_ca() { # name
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" \
    -days "$days" -subj "$(subj "velkor test $1")" \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

make_leaf() { # name ca ext
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "$(subj "$1")" 2>/dev/null
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial \
    -out "$1.crt" -days "$days" -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca
make_ca other-ca
make_leaf server ca "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth"
make_leaf app ca "extendedKeyUsage=clientAuth"
make_leaf other other-ca "extendedKeyUsage=clientAuth"
cp ca.crt box.crt
rm -f ./*.srl
chmod 600 ./*.key
