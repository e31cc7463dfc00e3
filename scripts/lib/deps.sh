# Installs the Debian packages the build, the tests and the tools need, when any is missing.
# Sourced by the scripts in scripts/.

ZOR_PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils curl
  libboost-dev libssl-dev openssl ca-certificates libcurl4-openssl-dev nlohmann-json3-dev
  libcli11-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 nftables  # the network-fault test: namespaces, a veth link, packet filtering
  clang libclang-rt-14-dev
  chromium
)

# What the Windows build needs besides: the mingw-w64 cross compiler (posix threads), wine to run
# what it builds, and GoogleTest's sources to build it for mingw.
ZOR_MINGW_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 googletest)

# What the Windows build in the MSVC C++ ABI needs: clang-cl and lld-link 16, wine's C runtime and
# Windows headers and its builtin DLLs (the import libraries are read from them), wine to run
# what it builds, GoogleTest's sources, and what apt-get source needs for libc++'s sources
# (msvc-runtime/prepare.sh).
ZOR_MSVC_PACKAGES=(clang-16 lld-16 llvm-16 libwine-dev wine64-tools wine wine64 googletest
  dpkg-dev xz-utils)

# The npm projects of the tests and the benchmarks (the web console's browser test drives Chromium
# with puppeteer-core; the benchmarks' node peer server is written on ws), each installed from its
# lock file into its own node_modules.
ZOR_NPM_PROJECTS=(tests/browser bench/node)

# zor_install_deps [extra packages...]
zor_install_deps() {
  local missing=() pkg
  for pkg in "${ZOR_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  # Node.js and npm from Debian, unless they are already there (from another source, say).
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ ${#missing[@]} -gt 0 ]; then
    zor_apt_install "${missing[@]}"
  fi
  zor_install_npm_projects
}

# npm ci where node_modules is missing or older than its lock file.
zor_install_npm_projects() {
  local project root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  for project in "${ZOR_NPM_PROJECTS[@]}"; do
    if [ "$root/$project/node_modules/.package-lock.json" -nt "$root/$project/package-lock.json" ]; then
      continue
    fi
    echo "Installing the npm packages of $project"
    (cd "$root/$project" && npm ci --no-audit --no-fund --loglevel=error)
  done
}

# zor_apt_install packages...
zor_apt_install() {
  local missing=("$@")
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# The build and test job count: $ZOR_JOBS when set, else one per core.
# The tests' servers are on 127.0.0.1: a proxy of the machine's, needed for the packages, must not
# stand between them and their clients. Tests of proxies set their own.
zor_forget_proxies() {
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
}

zor_jobs() {
  if [ -n "${ZOR_JOBS:-}" ]; then
    echo "$ZOR_JOBS"
    return
  fi
  nproc 2>/dev/null || echo 2
}
