#!/bin/sh
# Starts and ends the Linux test relay for the Windows HTTP client tests under wine, which
# cannot start a Linux program themselves (a ctest fixture; scripts are not run under wine).
#   relay-fixture.sh start <relay program> <state directory>
#   relay-fixture.sh stop <state directory>
set -eu
case "$1" in
  start)
    relay=$2
    dir=$3
    mkdir -p "$dir"
    if [ -f "$dir/pid" ]; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
    fi
    rm -f "$dir/port" "$dir/pid"
    # Its output goes to a file: ctest would otherwise wait for the relay's end.
    "$relay" "$dir" >"$dir/relay.log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    tries=0
    while [ ! -s "$dir/port" ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
        echo "the test relay did not start" >&2
        cat "$dir/relay.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    ;;
  stop)
    dir=$2
    if [ -f "$dir/pid" ]; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
      rm -f "$dir/pid" "$dir/port"
    fi
    ;;
  *)
    echo "usage: $0 start <relay> <dir> | stop <dir>" >&2
    exit 2
    ;;
esac
