# Project-wide build options and helpers.

option(TVX_BUILD_TESTS "Build the unit and integration tests" ON)
option(TVX_BUILD_BENCH "Build the benchmarks" ON)
option(TVX_FUZZ "Build libFuzzer harnesses (clang only)" OFF)
option(TVX_STANDINS "Build the platform stand-ins (libdurnak, libgrelm, libvyx, test plug-ins)" ON)
set(TVX_SANITIZE "" CACHE STRING "Sanitizers for daemon, link and device-library code (e.g. address,undefined or thread)")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Interface target carrying the sanitizer flags. Daemon, link daemon,
# device library, the stand-ins and their tests link it; the Qt programs do not.
add_library(tvx_sanitize INTERFACE)
if(TVX_SANITIZE)
  set(_san_flags -fsanitize=${TVX_SANITIZE} -fno-omit-frame-pointer)
  if(TVX_SANITIZE MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # Plug-ins are loaded with dlopen; RTTI of the host is not always visible.
      list(APPEND _san_flags -fno-sanitize=vptr)
    endif()
  endif()
  if(TVX_FUZZ)
    list(APPEND _san_flags -fsanitize=fuzzer-no-link)
  endif()
  target_compile_options(tvx_sanitize INTERFACE ${_san_flags})
  target_link_options(tvx_sanitize INTERFACE -fsanitize=${TVX_SANITIZE})
endif()

if(TVX_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TVX_FUZZ needs clang")
endif()

# tvx_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer harness.
function(tvx_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} tvx_sanitize)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# tvx_plugin(<name> SOURCES ... [OUTPUT_DIR dir] [LIBS ...]): a hardware
# plug-in of the daemon, lib<name>.so. It is a module with the daemon's
# headers and none of its code: the daemon's classes are resolved against
# the loading program, which exports them.
function(tvx_plugin name)
  cmake_parse_arguments(P "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT P_OUTPUT_DIR)
    set(P_OUTPUT_DIR ${CMAKE_BINARY_DIR}/plugins)
  endif()
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE tavrix_plugin_api ${P_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIR})
endfunction()
