#!/bin/sh
# Starts, or stops, one TLS development server per certificate of the trust tests
# (TrustRuleTest.cpp), with a test CA made here. A Windows build's tests run under wine and
# cannot start a Linux program themselves, so ctest runs this as a fixture.
#   trust_fixture.sh start DIR SERVER [SOURCE_DIR]
#   trust_fixture.sh stop DIR
# DIR receives ca.pem (the test CA), other-ca.pem (a CA that signed nothing), for each server
# NAME its certificate NAME.pem and NAME.port, and the servers' process ids. The servers:
#   alt-names    issued by the CA, subjectAltName DNS:localhost, IP:127.0.0.1
#   cn-only      issued by the CA, CN=localhost and no subjectAltName
#   wrong-name   issued by the CA, subjectAltName DNS:elsewhere.test, IP:127.0.0.2, CN=localhost
#   self-signed  its own issuer, subjectAltName DNS:localhost, not a CA
# When SERVER does not exist yet (a Windows build needs the Linux one), it is built first with
# the default preset of SOURCE_DIR.
set -eu
. "$(dirname "$0")/../support/test_certificates.sh"
. "$(dirname "$0")/../support/fixture_servers.sh"

servers="alt-names cn-only wrong-name self-signed"

make_self_signed() {  # name subject subjectAltName
  # A request signed with its own key: "openssl req -x509" would add the CA extensions.
  new_key "$1"
  leaf_extensions "$1" "$3"
  openssl req -new -key "$dir/$1.key" -out "$dir/$1.csr" -subj "/CN=$2" 2>/dev/null
  sign_full_length "$dir/$1.pem" \
    openssl x509 -req -in "$dir/$1.csr" -signkey "$dir/$1.key" -days 3 -extfile "$dir/$1.ext" \
    -out "$dir/$1.pem" 2>/dev/null
}

start_trust_server() {  # name
  start_server "$1" --cert "$dir/$1.pem" --key "$dir/$1.key"
  sed 's/.*://' "$dir/$1.url" > "$dir/$1.port"
}

case "$1" in
  stop)
    stop_servers "$2" $servers
    ;;
  start)
    dir=$2
    server=$3
    mkdir -p "$dir"
    stop_servers "$dir" $servers
    build_server_if_missing "${4:-}"
    make_ca ca "trust test CA"
    make_ca other-ca "another trust test CA"
    make_leaf alt-names localhost DNS:localhost,IP:127.0.0.1
    make_leaf cn-only localhost
    make_leaf wrong-name localhost DNS:elsewhere.test,IP:127.0.0.2
    make_self_signed self-signed localhost DNS:localhost
    for name in $servers; do start_trust_server "$name"; done
    ;;
  *)
    echo "usage: $0 start DIR SERVER [SOURCE_DIR] | stop DIR" >&2
    exit 2
    ;;
esac
