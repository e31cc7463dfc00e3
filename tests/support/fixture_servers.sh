# Shell functions for the ctest fixtures that run development servers for tests under wine,
# which cannot start a Linux program themselves; to be sourced after test_certificates.sh, with
# `dir` (the fixture's folder) and `server` (the omninotify-server program) set.

# Stops the named servers that a start left running.
stop_servers() {  # folder name...
  folder=$1
  shift
  for name in "$@"; do
    if [ -f "$folder/$name.pid" ]; then
      kill "$(cat "$folder/$name.pid")" 2>/dev/null || true
      rm -f "$folder/$name.pid"
    fi
  done
}

# Builds the server with the default preset of the source folder when it does not exist yet (a
# Windows build needs the Linux one).
build_server_if_missing() {  # [source folder]
  if [ ! -x "$server" ]; then
    source_dir=${1:?"no server at $server, and no source folder to build it in"}
    (cd "$source_dir" && cmake --preset default > /dev/null &&
      cmake --build --preset default --target omninotify-server > /dev/null)
  fi
}

# A new P-256 key, NAME.key.
new_key() {  # name
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$dir/$1.key" \
    2>/dev/null
}

# A CA of its own key, for the fixture's certificates.
make_ca() {  # name subject
  new_key "$1"
  sign_full_length "$dir/$1.pem" \
    openssl req -x509 -new -key "$dir/$1.key" -days 3 -out "$dir/$1.pem" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# The extensions of a server's certificate, NAME.ext.
leaf_extensions() {  # name [subjectAltName]
  : > "$dir/$1.ext"
  if [ $# -gt 1 ]; then echo "subjectAltName=$2" >> "$dir/$1.ext"; fi
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" >> "$dir/$1.ext"
}

# A server's certificate issued by the CA "ca", NAME.pem with its key NAME.key.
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

# Starts one server on a port of the system's choice and waits until it says where it listens:
# NAME.url then holds its base URL, NAME.pid its process id.
start_server() {  # name option...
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
