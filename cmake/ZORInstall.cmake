# Installation and the CMake package: after `cmake --install` (or the `install` preset), a host
# project does
#   find_package(ZOROmniNotification REQUIRED)
#   target_link_libraries(host PRIVATE ZOROmniNotification::ZOROmniNotification)
# which brings the public headers, the platform declarations and the platform libraries. The
# package also holds `omninotify` and `omninotify-server`, so that a host developer has a server
# to run against outside the clone.
include(CMakePackageConfigHelpers)

set(ZOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZOROmniNotification)

# Installed libraries find each other next to themselves.
set_target_properties(ZOROmniNotification ZOROmniNotificationDispatch ZORObjectModel ZORSystem
  ZORHttpClient QEMOmniNotifApi PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ZOROmniNotification ZOROmniNotificationDispatch ZORObjectModel ZORSystem
    ZORHttpClient QEMOmniNotifApi zor_platform_headers
  EXPORT ZOROmniNotificationTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARGET omninotify AND TARGET omninotify-server)
  # The tools find the installed libraries in the sibling lib folder.
  file(RELATIVE_PATH ZOR_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(omninotify omninotify-server
    PROPERTIES INSTALL_RPATH "$ORIGIN/${ZOR_BIN_TO_LIB}")
  install(TARGETS omninotify omninotify-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# public/ is exactly the module's installed headers.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/public/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ZOROmniNotification)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ZOROmniNotification/platform
  FILES_MATCHING PATTERN "*.h")

install(EXPORT ZOROmniNotificationTargets
  NAMESPACE ZOROmniNotification::
  DESTINATION ${ZOR_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZOROmniNotificationConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZOROmniNotificationConfig.cmake
  INSTALL_DESTINATION ${ZOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZOROmniNotificationConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/ZOROmniNotificationConfig.cmake
    ${PROJECT_BINARY_DIR}/ZOROmniNotificationConfigVersion.cmake
  DESTINATION ${ZOR_INSTALL_CMAKEDIR})
