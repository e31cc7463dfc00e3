#!/usr/bin/env bash
# Fetches the sources of LLVM's C++ standard library (libc++ 16) from Debian's llvm-toolchain-16
# source package and unpacks the parts its build needs into <dir>/llvm-project.
#   msvc-runtime/fetch-libcxx.sh <dir>
# The source package comes through apt: a deb-src entry mirroring the system's main entry is
# added when the system has none.
set -euo pipefail
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [ -f "$dir/llvm-project/.unpacked" ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

have_source_entry() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_source_entry; then
  # The same archive, suite, component and keyring as the system's first deb822 entry.
  main=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$main" ]; then
    echo "fetch-libcxx: no deb-src entry and no $main to copy one from" >&2
    exit 1
  fi
  awk 'BEGIN{RS=""; ORS="\n\n"} NR==1 {sub(/Types: *deb/, "Types: deb-src"); print}' "$main" |
    $sudo tee /etc/apt/sources.list.d/zor-deb-src.sources >/dev/null
  $sudo apt-get update
fi

cd "$dir"
if ! ls llvm-toolchain-16_*.orig.tar.xz >/dev/null 2>&1; then
  apt-get source --download-only llvm-toolchain-16
fi
tarball=$(ls llvm-toolchain-16_*.orig.tar.xz | head -n 1)
top=${tarball%.orig.tar.xz}  # the archive's top folder
rm -rf llvm-project "$top"
# Only what the runtimes build of libc++ reads: a small part of the whole tree.
tar -xJf "$tarball" "$top/libcxx" "$top/libcxxabi" "$top/cmake" "$top/llvm/cmake" \
  "$top/runtimes" "$top/llvm/utils/lit"
mv "$top" llvm-project
touch llvm-project/.unpacked
