#!/bin/sh
# Starts and ends the Linux test relay for the Windows HTTP client tests under wine, which
# cannot start a Linux program themselves (a ctest fixture; scripts are not run under wine).
#   relay-fixture.sh start <relay program> <state directory>
#   relay-fixture.sh stop <state directory>
set -eu

# Ends the relay that the state directory names, and nothing else: a pid left over from a run
# that died may belong to another program by now.
stop_relay() {
  pid_file=$1/pid
  if [ -f "$pid_file" ]; then
    pid=$(cat "$pid_file")
    if grep -q zor_http_test_relay "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
    fi
    rm -f "$pid_file"
  fi
}

case "$1" in
  start)
    relay=$2
    dir=$3
    mkdir -p "$dir"
    stop_relay "$dir"
    rm -f "$dir/port"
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
    stop_relay "$dir"
    rm -f "$dir/port"
    ;;
  *)
    echo "usage: $0 start <relay> <dir> | stop <dir>" >&2
    exit 2
    ;;
esac
