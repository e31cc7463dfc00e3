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

servers="alt-names cn-only wrong-name self-signed"

stop() {
  for name in $servers; do
    if [ -f "$1/$name.pid" ]; then
      kill "$(cat "$1/$name.pid")" 2>/dev/null || true
      rm -f "$1/$name.pid"
    fi
  done
}

new_key() {  # name
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$dir/$1.key" \
    2>/dev/null
}

make_ca() {  # name subject
  new_key "$1"
  sign_full_length "$dir/$1.pem" \
    openssl req -x509 -new -key "$dir/$1.key" -days 3 -out "$dir/$1.pem" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

leaf_extensions() {  # name [subjectAltName]
  : > "$dir/$1.ext"
  if [ $# -gt 1 ]; then echo "subjectAltName=$2" >> "$dir/$1.ext"; fi
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" >> "$dir/$1.ext"
}

make_leaf() {  # name subject [subjectAltName]
  name=$1
  subject=$2
  shift 2
  new_key "$name"
  leaf_extensions "$name" "$@"
  openssl req -new -key "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$subject" 2>/dev/null
  sign_full_length "$dir/$name.pem" \
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 3 -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
}

make_self_signed() {  # name subject subjectAltName
  # A request signed with its own key: "openssl req -x509" would add the CA extensions.
  new_key "$1"
  leaf_extensions "$1" "$3"
  openssl req -new -key "$dir/$1.key" -out "$dir/$1.csr" -subj "/CN=$2" 2>/dev/null
  sign_full_length "$dir/$1.pem" \
    openssl x509 -req -in "$dir/$1.csr" -signkey "$dir/$1.key" -days 3 -extfile "$dir/$1.ext" \
    -out "$dir/$1.pem" 2>/dev/null
}

start_server() {  # name
  : > "$dir/$1.out"
  # Its own session, no terminal and no pipe of ctest's: ctest waits for neither.
  setsid "$server" --port 0 --cert "$dir/$1.pem" --key "$dir/$1.key" < /dev/null \
    > "$dir/$1.out" 2> "$dir/$1.err" &
  echo $! > "$dir/$1.pid"
  tries=0
  while ! grep -q '://' "$dir/$1.out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then
      echo "the $1 server did not start:" >&2
      cat "$dir/$1.err" >&2
      exit 1
    fi
    sleep 0.05
  done
  head -n 1 "$dir/$1.out" | sed 's/.*://' > "$dir/$1.port"
}

case "$1" in
  stop)
    stop "$2"
    ;;
  start)
    dir=$2
    server=$3
    mkdir -p "$dir"
    stop "$dir"
    if [ ! -x "$server" ]; then
      source_dir=${4:?"no server at $server, and no source folder to build it in"}
      (cd "$source_dir" && cmake --preset default > /dev/null &&
        cmake --build --preset default --target omninotify-server > /dev/null)
    fi
    make_ca ca "trust test CA"
    make_ca other-ca "another trust test CA"
    make_leaf alt-names localhost DNS:localhost,IP:127.0.0.1
    make_leaf cn-only localhost
    make_leaf wrong-name localhost DNS:elsewhere.test,IP:127.0.0.2
    make_self_signed self-signed localhost DNS:localhost
    for name in $servers; do start_server "$name"; done
    ;;
  *)
    echo "usage: $0 start DIR SERVER [SOURCE_DIR] | stop DIR" >&2
    exit 2
    ;;
esac
