# Gives a header-only library installed under the build machine's /usr/include to the mingw
# build: a folder in the build tree holding only a link to the library's header tree, and an
# imported target whose include directory is that folder.
#   zor_header_only(<target> <header tree name>)
function(zor_header_only target tree)
  if(TARGET ${target})
    return()
  endif()
  set(links ${CMAKE_BINARY_DIR}/zor-mingw-headers/${tree})
  file(MAKE_DIRECTORY ${links})
  if(NOT EXISTS ${links}/${tree})
    file(CREATE_LINK /usr/include/${tree} ${links}/${tree} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${links})
endfunction()
