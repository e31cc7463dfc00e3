#!/bin/sh
# Starts, or stops, the development server for the notification library's tests that run it as
# a program of its own (NotifApiServerTest.cpp): one plain server and one TLS server with a test
# CA of its own, for a certificate for localhost. A Windows build's tests run under wine and
# cannot start a Linux program themselves, so ctest runs this as a fixture.
#   notif_server_fixture.sh start DIR SERVER [SOURCE_DIR]
#   notif_server_fixture.sh stop DIR
# DIR receives plain.url, tls.url, small-queue.url (a plain server that drops, without a close
# frame, a client with more than 1000 bytes waiting to be sent to it, and keeps no more than that
# for a resume, so that what got a client dropped is not replayed to it), ca.pem (the test CA), other-ca.pem (a CA that signed nothing
# here) and the servers' process ids. When SERVER does not exist yet (a Windows build needs the
# Linux one), it is built first with the default preset of SOURCE_DIR.
set -eu
. "$(dirname "$0")/../support/test_certificates.sh"

stop() {
  for name in plain tls small-queue; do
    if [ -f "$1/$name.pid" ]; then
      kill "$(cat "$1/$name.pid")" 2>/dev/null || true
      rm -f "$1/$name.pid"
    fi
  done
}

make_ca() {  # name subject
  sign_full_length "$dir/$1.pem" \
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 \
    -keyout "$dir/$1.key" -out "$dir/$1.pem" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

start_server() {  # name options...
  name=$1
  shift
  : > "$dir/$name.out"
  # Its own session, no terminal and no pipe of ctest's: ctest waits for neither.
  setsid "$server" --port 0 "$@" < /dev/null > "$dir/$name.out" 2> "$dir/$name.err" &
  echo $! > "$dir/$name.pid"
  tries=0
  while ! grep -q '://' "$dir/$name.out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then
      echo "the $name server did not start:" >&2
      cat "$dir/$name.err" >&2
      exit 1
    fi
    sleep 0.05
  done
  head -n 1 "$dir/$name.out" > "$dir/$name.url"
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
    make_ca ca "notification test CA"
    make_ca other-ca "another test CA"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
    printf '%s\n' "subjectAltName=DNS:localhost" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > "$dir/server.ext"
    sign_full_length "$dir/server.pem" \
      openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -CAcreateserial -days 3 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
    start_server plain
    start_server small-queue --max-queue-bytes 1000
    start_server tls --cert "$dir/server.pem" --key "$dir/server.key"
    ;;
  *)
    echo "usage: $0 start DIR SERVER [SOURCE_DIR] | stop DIR" >&2
    exit 2
    ;;
esac
