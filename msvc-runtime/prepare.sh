#!/usr/bin/env bash
# Builds what cmake/toolchains/clang-cl-msvc-x86_64.cmake links into every Windows module of the
# MSVC-ABI build, into <deps> (default: build/msvc-deps): libc++ from Debian's source package,
# our start-up library and the import libraries of wine's builtin DLLs. Each step is skipped
# or incremental when its result is there, so running it again is quick.
#   msvc-runtime/prepare.sh [deps]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
deps=${1:-${ZOR_MSVC_DEPS:-$root/build/msvc-deps}}
mkdir -p "$deps/lib"
deps=$(cd "$deps" && pwd)
toolchain=$root/cmake/toolchains/clang-cl-msvc-x86_64.cmake
jobs=${ZOR_JOBS:-$(nproc 2>/dev/null || echo 2)}

"$here/fetch-libcxx.sh" "$deps"

# A build folder configured for other paths (the cache moved, or another clone's copied) cannot
# be used again: CMake refuses it. It is made anew.
for build in libcxx-build runtime-build; do
  cache=$deps/$build/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qxF "CMAKE_CACHEFILE_DIR:INTERNAL=$deps/$build" "$cache"; then
    rm -rf "${deps:?}/$build"
  fi
done

# libc++, static, in its vcruntime mode: std::exception, type_info and the exception handling
# are the system runtime's, so that exceptions thrown in our DLLs are the system's own.
if [ ! -f "$deps/libcxx-build/build.ninja" ]; then
  cmake -G Ninja -S "$deps/llvm-project/runtimes" -B "$deps/libcxx-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZOR_MSVC_BOOTSTRAP=libcxx -DZOR_MSVC_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/libcxx" \
    -DLLVM_ENABLE_RUNTIMES=libcxx -DLIBCXX_CXX_ABI=vcruntime \
    -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_ENABLE_STATIC=ON -DLIBCXX_HAS_WIN32_THREAD_API=ON \
    -DLIBCXX_ENABLE_FILESYSTEM=ON \
    -DLIBCXX_INCLUDE_TESTS=OFF -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_INCLUDE_DOCS=OFF \
    -DLLVM_INCLUDE_TESTS=OFF -DLLVM_INCLUDE_DOCS=OFF
fi
cmake --build "$deps/libcxx-build" -j "$jobs" --target cxx
cmake --install "$deps/libcxx-build" --component cxx-headers >/dev/null
cmake -E copy_if_different "$deps/libcxx-build/lib/libc++.lib" "$deps/lib/libc++.lib"

# The start-up library and the import libraries.
if [ ! -f "$deps/runtime-build/build.ninja" ]; then
  cmake -G Ninja -S "$here/startup" -B "$deps/runtime-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZOR_MSVC_BOOTSTRAP=runtime -DZOR_MSVC_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$deps/runtime-build" -j "$jobs"
