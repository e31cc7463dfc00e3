#!/usr/bin/env bash
# Runs the README's quick-start host against a development server, as the README tells a
# newcomer to: start the server, start the host, publish one notification with curl. Passes
# when the host shows it and exits 0.
#   run_quickstart.sh PATH-TO-omninotify-server PATH-TO-my_host
set -euo pipefail
server_bin=$1
host_bin=$2
work=$(mktemp -d)
cleanup() {
  kill "${server_pid:-}" "${host_pid:-}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" --port 0 > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/server.out" ] && break
  sleep 0.1
done
url=$(head -n 1 "$work/server.out")
[ -n "$url" ] || { echo "the server printed no URL"; exit 1; }

LumoraUrl="$url" ZOR_USER_ID=quickstart "$host_bin" > "$work/host.out" 2>&1 &
host_pid=$!
for _ in $(seq 100); do
  grep -q "waiting for a notification" "$work/host.out" && break
  sleep 0.1
done
curl -sS -d '{"key":"build.done","payload":"hello from the quick start","token":"project-42"}' \
  "$url/api/publish"
echo
status=0
wait "$host_pid" || status=$?
host_pid=
cat "$work/host.out"
[ "$status" -eq 0 ] || { echo "the host exited $status"; exit 1; }
grep -q "^build.done: hello from the quick start$" "$work/host.out"
