# Cross-compiling the Windows DLLs and programs in the MSVC C++ ABI, which is what a host built
# with Visual Studio loads, with Debian's clang-cl and lld-link 16. Used by the `msvc` preset.
#
# Microsoft's runtime and SDK are not at hand here, so the pieces come from elsewhere:
#   - the C runtime and Win32 headers are wine's (libwine-dev), completed by msvc-runtime/include
#     where they lack what the UCRT declares;
#   - the C++ standard library is LLVM's libc++, built static from Debian's source package in its
#     vcruntime mode: exceptions and type information are the system's vcruntime140.dll;
#   - the start-up code that Microsoft's static runtime holds is msvc-runtime/startup;
#   - the import libraries are read from wine's builtin DLLs.
# msvc-runtime/prepare.sh builds all of that into ZOR_MSVC_DEPS (default: build/msvc-deps).
# Programs and tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

get_filename_component(_zor_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
if(DEFINED ENV{ZOR_MSVC_DEPS})
  set(ZOR_MSVC_DEPS $ENV{ZOR_MSVC_DEPS})
elseif(NOT ZOR_MSVC_DEPS)
  set(ZOR_MSVC_DEPS ${_zor_root}/build/msvc-deps)
endif()
# try_compile projects read this file again, without the cache: pass what they need on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOR_MSVC_DEPS ZOR_MSVC_BOOTSTRAP)
set(ENV{ZOR_MSVC_DEPS} ${ZOR_MSVC_DEPS})

set(_zor_llvm /usr/lib/llvm-16/bin)
# Debian installs no clang-cl name; the driver takes its mode from the name it is called by.
if(NOT EXISTS ${ZOR_MSVC_DEPS}/bin/clang-cl)
  file(MAKE_DIRECTORY ${ZOR_MSVC_DEPS}/bin)
  file(CREATE_LINK ${_zor_llvm}/clang ${ZOR_MSVC_DEPS}/bin/clang-cl SYMBOLIC)
endif()
set(CMAKE_C_COMPILER ${ZOR_MSVC_DEPS}/bin/clang-cl)
set(CMAKE_CXX_COMPILER ${ZOR_MSVC_DEPS}/bin/clang-cl)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER ${_zor_llvm}/lld-link)
set(CMAKE_AR ${_zor_llvm}/llvm-lib)
set(CMAKE_RC_COMPILER ${_zor_llvm}/llvm-rc)
set(CMAKE_MT ${_zor_llvm}/llvm-mt)

set(_zor_wine_include /usr/include/wine/wine)
set(_zor_libcxx ${ZOR_MSVC_DEPS}/libcxx)
# /X: no INCLUDE variable of the environment. libc++'s headers come before clang's own (with
# -imsvc they would come after, and its wrappers of the C headers would be skipped); then ours,
# then wine's. WINE_UNICODE_NATIVE makes WCHAR the wchar_t it is with Microsoft's compiler;
# USE_COMPILER_EXCEPTIONS gives the structured-exception intrinsics (GetExceptionCode) their
# compiler names, as the SDK does.
set(_zor_common "/X -fms-compatibility-version=19.39 /GS- /Zc:__cplusplus \
-imsvc ${_zor_root}/msvc-runtime/include -imsvc ${_zor_wine_include}/msvcrt \
-imsvc ${_zor_wine_include}/windows -DWINE_UNICODE_NATIVE -DUSE_COMPILER_EXCEPTIONS")
set(CMAKE_C_FLAGS_INIT "${_zor_common}")
if(ZOR_MSVC_BOOTSTRAP STREQUAL "libcxx")
  # libc++'s own build uses the headers of its build tree.
  set(CMAKE_CXX_FLAGS_INIT "${_zor_common}")
else()
  set(CMAKE_CXX_FLAGS_INIT "/clang:-isystem${_zor_libcxx}/include/c++/v1 ${_zor_common}")
endif()
set(CMAKE_MSVC_RUNTIME_LIBRARY MultiThreadedDLL)

# Nothing of Microsoft's runtime is linked by default: our start-up library, libc++ and the
# import libraries of the system's DLLs instead. No manifest (no mt.exe to merge one).
set(_zor_link "/nodefaultlib /manifest:no /libpath:${ZOR_MSVC_DEPS}/lib")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${_zor_link}")
endforeach()
if(ZOR_MSVC_BOOTSTRAP)
  # Building libc++ (ZOR_MSVC_BOOTSTRAP=libcxx) or the start-up library (=runtime): nothing
  # can be linked yet.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
else()
  foreach(lib zorstartup.lib libc++.lib)
    if(NOT EXISTS ${ZOR_MSVC_DEPS}/lib/${lib})
      message(FATAL_ERROR "${ZOR_MSVC_DEPS}/lib/${lib} is missing: run msvc-runtime/prepare.sh "
        "(or ./scripts/test msvc), which builds the runtime this toolchain links")
    endif()
  endforeach()
  # msvcp140 only for std::exception_ptr, which libc++ builds on its __ExceptionPtr functions.
  set(_zor_libs "zorstartup.lib libc++.lib ucrtbase.lib vcruntime140.lib msvcp140.lib kernel32.lib \
advapi32.lib user32.lib shell32.lib ole32.lib oleaut32.lib uuid.lib")
  # Cache entries: CMake's own defaults for MSVC come after this file and name libraries of
  # the Windows SDK.
  set(CMAKE_C_STANDARD_LIBRARIES "${_zor_libs}" CACHE STRING "" FORCE)
  set(CMAKE_CXX_STANDARD_LIBRARIES "${_zor_libs}" CACHE STRING "" FORCE)
endif()

# Libraries and packages are looked for only where Windows ones are, never among the Linux
# system's. A project that names the prefixes of its Windows packages with CMAKE_PREFIX_PATH (a
# host built against the installed module: -DCMAKE_PREFIX_PATH=<prefix>) finds them there.
set(CMAKE_FIND_ROOT_PATH ${ZOR_MSVC_DEPS} ${_zor_root}/cmake/mingw-deps ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZOR_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
