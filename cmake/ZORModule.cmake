# The module and its dispatch library, on every system that has both network libraries.

# The rules by which the notifier finds its endpoint values, shared with `omninotify config` and
# its diagnosis. Like the module's objects it leaves the platform's libraries to what links it.
add_library(zor_endpoint_resolution STATIC notifier/EndpointResolution.cpp)
target_include_directories(zor_endpoint_resolution PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/notifier)
target_link_libraries(zor_endpoint_resolution PUBLIC zor_platform_headers)
zor_target_warnings(zor_endpoint_resolution)

# The module. Its code is compiled once, into an object library that the shared module and the
# unit tests (which put fakes behind the notification and HTTP libraries) both link. The objects
# name no platform library: the shipped module links the shipped ones, tests the test-only
# builds with their hooks, so that a process never holds two of one library.
set(ZOR_MODULE_SOURCES
  public/ZORIOmniNotification.cpp
  notifier/SendSubscriptionRequest.cpp
  notifier/ZOROmniNotificationImpl.cpp
  notifier/ZOROmniNotificationImplResolvers.cpp
  notifier/ZOROmniNotificationImplSubscribe.cpp
  integration/TIEZORIOmniNotificationZOROmniNotificationImpl.cpp
  integration/ZOROmniNotificationImplMeta.cpp
  integration/ZOROmniNotificationModule.cpp
  integration/ZOROmniNotificationServices.cpp)
# What its unload needs of the operating system, one file per system.
if(WIN32)
  list(APPEND ZOR_MODULE_SOURCES integration/ZOROmniNotificationModuleWindows.cpp)
else()
  list(APPEND ZOR_MODULE_SOURCES integration/ZOROmniNotificationModulePosix.cpp)
endif()
list(TRANSFORM ZOR_MODULE_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)

# The notification handler and the callback registry: a library of their own, which is never
# unloaded, so that a callback still running when the module is unloaded returns into code that
# is still there (notifier/ZOROmniNotificationDispatch.h). Compiled once; unit tests link the
# objects, and through them the registry's C++ side, which the library does not export.
add_library(zor_dispatch_objects OBJECT notifier/CallbackRegistry.cpp)
if(WIN32)
  target_sources(zor_dispatch_objects PRIVATE notifier/DispatchWindows.cpp)
else()
  target_sources(zor_dispatch_objects PRIVATE notifier/DispatchPosix.cpp)
endif()
target_include_directories(zor_dispatch_objects PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/public>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/notifier>)
target_compile_definitions(zor_dispatch_objects PRIVATE ZOR_BUILDING_OMNINOTIFICATION_DISPATCH)
target_link_libraries(zor_dispatch_objects PUBLIC zor_platform_headers zor_threads zor_settings
  zor_text Threads::Threads)
zor_target_warnings(zor_dispatch_objects)

# zor_add_dispatch_library(<name> <system library>): the dispatch library, linked with the given
# build of the system services.
function(zor_add_dispatch_library name system)
  add_library(${name} SHARED ${ARGN})
  target_link_libraries(${name} PRIVATE zor_dispatch_objects QEMOmniNotifApi
    PUBLIC zor_platform_headers ${system} Threads::Threads)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/public>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/notifier>)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(script ${PROJECT_SOURCE_DIR}/notifier/ZOROmniNotificationDispatch.map)
    target_link_options(${name} PRIVATE -Wl,-z,nodelete -Wl,--no-undefined
      -Wl,--version-script=${script})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
  # On Windows the .def file lists its C entries.
  zor_export_listed(${name} ${PROJECT_SOURCE_DIR}/notifier/ZOROmniNotificationDispatch.def)
endfunction()
zor_add_dispatch_library(ZOROmniNotificationDispatch ZORSystem)

add_library(zor_module_objects OBJECT ${ZOR_MODULE_SOURCES})
target_include_directories(zor_module_objects PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/public
  ${CMAKE_CURRENT_SOURCE_DIR}/notifier
  ${CMAKE_CURRENT_SOURCE_DIR}/integration)
target_compile_definitions(zor_module_objects PUBLIC ZOR_BUILDING_OMNINOTIFICATION)
target_link_libraries(zor_module_objects PUBLIC zor_platform_headers zor_endpoint_resolution
  zor_text zor_threads zor_settings Threads::Threads)
zor_target_warnings(zor_module_objects)

# zor_add_module_library(<name> <object model> <system services> <dispatch library>): the shared
# module, linked with the given builds of the platform's libraries.
function(zor_add_module_library name objectmodel system dispatch)
  add_library(${name} SHARED ${ARGN})
  # The static endpoint rules before the system services they call, for linkers that read in
  # order.
  target_link_libraries(${name}
    PRIVATE zor_module_objects zor_endpoint_resolution ${system} ${dispatch}
    PUBLIC zor_platform_headers ${objectmodel} ${system} ZORHttpClient QEMOmniNotifApi)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/public>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/ZOROmniNotification>)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # The exports are exactly the module's published ones; the version script keeps instances
    # of library templates, which the compiler marks visible, out of the table.
    set(script ${PROJECT_SOURCE_DIR}/integration/ZOROmniNotification.map)
    # Without it the module would export everything the compiler marks visible.
    if(NOT EXISTS ${script})
      message(FATAL_ERROR "The module's version script is missing: ${script}")
    endif()
    target_link_options(${name} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
  # On Windows the .def file lists the twenty exports.
  zor_export_listed(${name} ${PROJECT_SOURCE_DIR}/integration/ZOROmniNotification.def)
endfunction()

zor_add_module_library(ZOROmniNotification ZORObjectModel ZORSystem ZOROmniNotificationDispatch)
# The installed headers use C++17, so every consumer compiles as C++17 at least.
target_compile_features(ZOROmniNotification PUBLIC cxx_std_17)
set_target_properties(ZOROmniNotification PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
add_library(ZOROmniNotification::ZOROmniNotification ALIAS ZOROmniNotification)
