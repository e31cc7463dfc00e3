# Run from the host's folder; CLONE is the clone.
CLONE/out/zor/bin/omninotify-server --port 8765 > server.log &
server=$!
for _ in $(seq 100); do grep -q http server.log && break; sleep 0.1; done
LumoraUrl=http://127.0.0.1:8765 ./build/my_host > host.log &
host=$!
# The host says when it has registered its callback and subscribed: publish after that.
for _ in $(seq 100); do grep -q "waiting for a notification" host.log && break; sleep 0.1; done
LumoraUrl=http://127.0.0.1:8765 CLONE/out/zor/bin/omninotify publish build.done hello \
  --token project-42
# published "build.done" to token "project-42" at http://127.0.0.1:8765: reached 1 client
wait $host
cat host.log   # ends with: build.done: hello
kill $server
