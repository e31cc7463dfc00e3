# Installs the Debian packages the build, the tests and the tools need, when any is missing.
# Sourced by the scripts in scripts/.

ZOR_PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils curl
  libboost-dev libssl-dev openssl ca-certificates libcurl4-openssl-dev nlohmann-json3-dev
  libcli11-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
)

# What the Windows build needs besides: the mingw-w64 cross compiler (posix threads), wine to run
# what it builds, and GoogleTest's sources to build it for mingw.
ZOR_MINGW_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 googletest)

# zor_install_deps [extra packages...]
zor_install_deps() {
  local missing=() pkg
  for pkg in "${ZOR_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# The build and test job count: $ZOR_JOBS when set, else one per core.
zor_jobs() {
  if [ -n "${ZOR_JOBS:-}" ]; then
    echo "$ZOR_JOBS"
    return
  fi
  nproc 2>/dev/null || echo 2
}
