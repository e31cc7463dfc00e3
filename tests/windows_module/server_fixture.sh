#!/bin/sh
# The Linux development server for tests that run under wine, which cannot start Linux programs
# themselves: ctest runs this as a fixture.
#   server_fixture.sh start <omninotify-server> <folder>   starts it; its base URL goes to <folder>/url
#   server_fixture.sh stop <folder>                        stops it
set -eu
case "$1" in
start)
  server=$2
  folder=$3
  if [ ! -x "$server" ]; then
    echo "no Linux omninotify-server at $server: build the default preset first" >&2
    exit 1
  fi
  mkdir -p "$folder"
  rm -f "$folder/url" "$folder/url.tmp"
  # Every descriptor redirected, so that ctest does not wait for the server to end.
  "$server" >"$folder/url.tmp" 2>"$folder/server.log" </dev/null &
  echo $! >"$folder/pid"
  tries=0
  while [ ! -s "$folder/url.tmp" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then
      echo "the server did not start:" >&2
      cat "$folder/server.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  head -n 1 "$folder/url.tmp" >"$folder/url"
  ;;
stop)
  folder=$2
  if [ -f "$folder/pid" ]; then
    kill "$(cat "$folder/pid")" 2>/dev/null || true
    rm -f "$folder/pid"
  fi
  ;;
*)
  echo "usage: $0 start <omninotify-server> <folder> | stop <folder>" >&2
  exit 2
  ;;
esac
