# Installation and the CMake package: after `cmake --install`, a host project does
#   find_package(ZOROmniNotification REQUIRED)
#   target_link_libraries(host PRIVATE ZOROmniNotification::ZOROmniNotification)
# which brings the public headers, the platform declarations and the platform libraries.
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

install(FILES
    ${PROJECT_SOURCE_DIR}/public/ZORIOmniNotification.h
    ${PROJECT_SOURCE_DIR}/public/ZOROmniNotificationServices.h
    ${PROJECT_SOURCE_DIR}/public/ZOROmniNotificationExport.h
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
