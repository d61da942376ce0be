#!/bin/bash
# A test certificate authority and a server certificate signed by it, shared
# by every TLS peer (broker, HTTP, IMAP, SMTP). The daemon trusts the CA only
# through its -ca-file option; nothing is added to the system store.
#
# Settings written to $BASE/env:
#   TQ_TEST_CA            the CA certificate (PEM) tests pass with -ca-file
#   TQ_TEST_SERVER_CERT   server certificate for localhost, 127.0.0.1, 127.0.0.2, ::1
#   TQ_TEST_SERVER_KEY    its key (world-readable: peers drop privileges)
#   TQ_TEST_UNTRUSTED_CERT / TQ_TEST_UNTRUSTED_KEY
#                         a self-signed certificate for the same names that no
#                         one trusts (for the "refused" cases)
set -euo pipefail
: "${BASE:?}"
DIR=$BASE/certs

start() {
  mkdir -p "$DIR"
  cd "$DIR"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=trellquind test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1" \
    "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile server.ext -out server.pem 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1" \
    -keyout untrusted.key -out untrusted.pem 2>/dev/null
  chmod 644 ./*.pem ./*.key
  {
    echo "TQ_TEST_CA=$DIR/ca.pem"
    echo "TQ_TEST_SERVER_CERT=$DIR/server.pem"
    echo "TQ_TEST_SERVER_KEY=$DIR/server.key"
    echo "TQ_TEST_UNTRUSTED_CERT=$DIR/untrusted.pem"
    echo "TQ_TEST_UNTRUSTED_KEY=$DIR/untrusted.key"
  } >> "$BASE/env"
}

stop() { :; }

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
