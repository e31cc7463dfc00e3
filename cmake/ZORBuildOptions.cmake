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
      # Checks the lock annotations of internal/threads/ZORMutex.h.
      target_compile_options(${target} PRIVATE -Wthread-safety)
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
