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
. "$(dirname "$0")/../support/fixture_servers.sh"

case "$1" in
  stop)
    stop_servers "$2" plain tls small-queue
    ;;
  start)
    dir=$2
    server=$3
    mkdir -p "$dir"
    stop_servers "$dir" plain tls small-queue
    build_server_if_missing "${4:-}"
    make_ca ca "notification test CA"
    make_ca other-ca "another test CA"
    make_leaf server localhost DNS:localhost
    start_server plain
    start_server small-queue --max-queue-bytes 1000
    start_server tls --cert "$dir/server.pem" --key "$dir/server.key"
    ;;
  *)
    echo "usage: $0 start DIR SERVER [SOURCE_DIR] | stop DIR" >&2
    exit 2
    ;;
esac
