# Checks the include rules of the daemon's folders (run as a test):
#   core     the base: includes only core/
#   config   configuration files and device description: core/ and config/
#   startup  nothing outside startup/ includes it; inside it only
#            ServiceSteps.cpp includes services/ or dbus/
# Usage: cmake -DDAEMON=<daemon folder> -P CheckLayers.cmake
if(NOT DAEMON)
  message(FATAL_ERROR "DAEMON not set")
endif()

set(_allowed_core core)
set(_allowed_config core config)

set(_faults "")
file(GLOB_RECURSE _files RELATIVE ${DAEMON} ${DAEMON}/*.h ${DAEMON}/*.cpp)
foreach(_f ${_files})
  string(REGEX MATCH "^[^/]+" _layer "${_f}")
  file(STRINGS ${DAEMON}/${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(_line ${_lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" _inc "${_line}")
    string(REGEX MATCH "^[^/]+/" _target "${_inc}")
    string(REGEX REPLACE "/$" "" _target "${_target}")
    if(_target STREQUAL "")
      list(APPEND _faults "${_f}: \"${_inc}\" names no folder")
      continue()
    endif()
    if(DEFINED _allowed_${_layer})
      list(FIND _allowed_${_layer} ${_target} _i)
      if(_i LESS 0)
        list(APPEND _faults "${_f}: ${_layer}/ must not include ${_inc}")
      endif()
    endif()
    if(_target STREQUAL "startup" AND NOT _layer STREQUAL "startup")
      list(APPEND _faults "${_f}: only startup/ includes ${_inc}")
    endif()
    if(_layer STREQUAL "startup" AND (_target STREQUAL "services" OR _target STREQUAL "dbus")
       AND NOT _f MATCHES "^startup/ServiceSteps\\.cpp$")
      list(APPEND _faults "${_f}: services are called from startup/ServiceSteps.cpp only, not ${_inc}")
    endif()
  endforeach()
endforeach()

if(_faults)
  string(REPLACE ";" "\n  " _text "${_faults}")
  message(FATAL_ERROR "daemon layering broken:\n  ${_text}")
endif()
list(LENGTH _files _n)
message(STATUS "daemon layering holds (${_n} files)")
