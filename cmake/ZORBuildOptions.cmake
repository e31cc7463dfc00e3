# Warnings and sanitizers shared by every target of the project.

function(zor_target_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(ZOR_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
      -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # Checks the lock annotations of internal/threads/ZORMutex.h; the beta part checks the
      # order that ZOR_ACQUIRED_AFTER declares.
      target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta)
    endif()
    if(ZOR_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

if(ZOR_SANITIZER STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZOR_SANITIZER STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's atomic fences make g++ warn once per use under ThreadSanitizer.
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT ZOR_SANITIZER STREQUAL "")
  message(FATAL_ERROR "ZOR_SANITIZER must be empty, asan or tsan, not '${ZOR_SANITIZER}'")
endif()

# zor_export_listed(<target> <.def files...>): a Windows DLL exports exactly what the files
# list, taken together; elsewhere the symbols marked visible are the exports. The files name
# the entries as mingw-w64 decorates them (Itanium C++ ABI); in the MSVC C++ ABI (Visual C++ or
# clang-cl) the lists beside them, X.msvc.def for X.def, name the same entries.
function(zor_export_listed target)
  if(NOT WIN32)
    return()
  endif()
  if(MSVC)
    list(TRANSFORM ARGN REPLACE "\\.def$" ".msvc.def")
  endif()
  foreach(file IN LISTS ARGN)
    # Without its list a DLL would export nothing a host needs, or everything.
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "The export list of ${target} is missing: ${file}")
    endif()
  endforeach()
  list(LENGTH ARGN count)
  if(count EQUAL 1)
    target_sources(${target} PRIVATE ${ARGN})
    return()
  endif()
  set(content "")
  foreach(file IN LISTS ARGN)
    file(READ ${file} part)
    string(APPEND content "${part}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
  # Written only when it changes, so that the DLL is not linked again for nothing. Not through
  # file(CONFIGURE): MSVC-decorated names are full of @.
  if(EXISTS ${listed})
    file(READ ${listed} previous)
  endif()
  if(NOT "${previous}" STREQUAL "${content}")
    file(WRITE ${listed} "${content}")
  endif()
  target_sources(${target} PRIVATE ${listed})
endfunction()
