#!/usr/bin/env bash
# Runs the README's quick start as a script, as a newcomer may: examples/host/quickstart.sh (shown
# in the README as it is) with the installed tools, the built host and a free port in place of
# CLONE/out/zor/bin, ./build/my_host and 8765. Passes when the host shows the notification and
# exits 0, which it does only when the notification was published after it had subscribed.
#   run_quickstart.sh PATH-TO-quickstart.sh PATH-TO-omninotify-server PATH-TO-my_host
set -euo pipefail
script=$1
server_bin=$2
host_bin=$3
bin_dir=$(dirname "$server_bin")
work=$(mktemp -d)
cleanup() {
  kill "${probe_pid:-}" 2>/dev/null || true
  # The script's own group: a server it left behind when it failed goes with it.
  [ -n "${run_pid:-}" ] && kill -- "-$run_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free port: the one a server given port 0 gets, free again once it has stopped (the server
# binds with SO_REUSEADDR).
"$server_bin" --port 0 > "$work/probe.out" &
probe_pid=$!
for _ in $(seq 100); do
  [ -s "$work/probe.out" ] && break
  sleep 0.1
done
url=$(head -n 1 "$work/probe.out")
kill "$probe_pid"
wait "$probe_pid" || true
probe_pid=
port=${url##*:}
[ -n "$port" ] || { echo "the server printed no URL"; exit 1; }

sed -e "s|CLONE/out/zor/bin/|$bin_dir/|g" -e "s|\./build/my_host|$host_bin|g" -e "s|8765|$port|g" \
  "$script" > "$work/quickstart.sh"
cd "$work"
setsid bash -e quickstart.sh > run.out 2>&1 &
run_pid=$!
status=0
wait "$run_pid" || status=$?
cat run.out
[ "$status" -eq 0 ] || { echo "the quick start exited $status"; exit 1; }
grep -q "^published \"build.done\" to token \"project-42\" at http://127.0.0.1:$port: reached 1 client$" run.out
# A Windows host writes its lines in text mode, ending in \r\n.
tr -d '\r' < host.log | grep -q "^build.done: hello$"
