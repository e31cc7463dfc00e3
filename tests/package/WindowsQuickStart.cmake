# The README's quick start as a Visual Studio host developer follows it, in the MSVC-ABI build:
# this build installed into a prefix, examples/host configured and built against that package
# with the same toolchain, and the README's script run with the host and the installed
# omninotify under wine, against the Linux development server (wine cannot start a Linux
# program, and the Windows server cannot be asked to stop under wine).
# The mingw build has no quick start: the hosts it serves are not built with Visual Studio.
if(NOT MSVC OR NOT TARGET ZOROmniNotification OR NOT ZOR_BUILD_TOOLS)
  return()
endif()
set(ZOR_LINUX_OMNINOTIFY_SERVER
  ${PROJECT_SOURCE_DIR}/build/default/tools/omninotify-server/omninotify-server
  CACHE FILEPATH "The Linux omninotify-server that the Windows tests run against")

set(ZOR_PACKAGE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/prefix)
set(ZOR_QUICKSTART_BUILD ${CMAKE_CURRENT_BINARY_DIR}/quickstart-build)

# What the script calls CLONE/out/zor/bin and ./build/my_host: the Linux server, and the Windows
# programs started through wine, finding the installed DLLs as they would on PATH.
set(ZOR_QUICKSTART_BIN ${CMAKE_CURRENT_BINARY_DIR}/quickstart-bin)
file(MAKE_DIRECTORY ${ZOR_QUICKSTART_BIN})
file(CREATE_LINK ${ZOR_LINUX_OMNINOTIFY_SERVER} ${ZOR_QUICKSTART_BIN}/omninotify-server SYMBOLIC)
string(REPLACE "/" "\\" ZOR_PACKAGE_BIN_WINDOWS "Z:${ZOR_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}")
foreach(program omninotify my_host)
  if(program STREQUAL "my_host")
    set(exe ${ZOR_QUICKSTART_BUILD}/my_host.exe)
  else()
    set(exe ${ZOR_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}.exe)
  endif()
  file(WRITE ${ZOR_QUICKSTART_BIN}/${program}
    "#!/bin/sh\nWINEPATH='${ZOR_PACKAGE_BIN_WINDOWS}' exec '${CMAKE_CROSSCOMPILING_EMULATOR}' '${exe}' \"$@\"\n")
  file(CHMOD ${ZOR_QUICKSTART_BIN}/${program}
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()

add_test(NAME Package.Install
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${ZOR_PACKAGE_PREFIX})
add_test(NAME Package.QuickStartConfigures
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}/examples/host -B ${ZOR_QUICKSTART_BUILD}
    -G ${CMAKE_GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DZOR_MSVC_DEPS=${ZOR_MSVC_DEPS}
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_PREFIX_PATH=${ZOR_PACKAGE_PREFIX}
    -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON)
add_test(NAME Package.QuickStartBuilds COMMAND ${CMAKE_COMMAND} --build ${ZOR_QUICKSTART_BUILD})
add_test(NAME Package.QuickStartShowsANotification
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_quickstart.sh ${PROJECT_SOURCE_DIR}/examples/host/quickstart.sh
    ${ZOR_QUICKSTART_BIN}/omninotify-server ${ZOR_QUICKSTART_BIN}/my_host)

set_tests_properties(Package.Install PROPERTIES FIXTURES_SETUP zor_package_installed)
set_tests_properties(Package.QuickStartConfigures PROPERTIES
  FIXTURES_REQUIRED zor_package_installed FIXTURES_SETUP zor_quickstart_configured)
set_tests_properties(Package.QuickStartBuilds PROPERTIES
  FIXTURES_REQUIRED zor_quickstart_configured FIXTURES_SETUP zor_quickstart_built)
set_tests_properties(Package.QuickStartShowsANotification PROPERTIES
  FIXTURES_REQUIRED zor_quickstart_built)
set_tests_properties(Package.Install Package.QuickStartConfigures Package.QuickStartBuilds
  Package.QuickStartShowsANotification PROPERTIES RESOURCE_LOCK zor_package TIMEOUT 300)
