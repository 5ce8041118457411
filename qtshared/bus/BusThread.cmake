# The bus library's thread and the safe end of an object served there
# (BusThread.h, header-only):
#   include(${CMAKE_SOURCE_DIR}/qtshared/bus/BusThread.cmake)
#   tvx_add_bus_thread(<target>)
include_guard(DIRECTORY)

set(TVX_BUS_THREAD_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core DBus)

function(tvx_add_bus_thread target)
  target_include_directories(${target} PUBLIC ${TVX_BUS_THREAD_DIR})
  target_link_libraries(${target} PUBLIC Qt5::Core Qt5::DBus)
endfunction()
