# Asio and Beast only, header-only, on Winsock.
include(${CMAKE_CURRENT_LIST_DIR}/../../../ZORHeaderOnly.cmake)
zor_header_only(Boost::headers boost)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
  _WIN32_WINNT=0x0A00 BOOST_ALL_NO_LIB)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
set(Boost_FOUND TRUE)
