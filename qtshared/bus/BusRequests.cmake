# What callers of a bus interface served on the bus library's thread ask
# of the GUI thread, answered once applied (BusRequests.h), compiled into
# each program that serves such an interface (one source, a copy per
# program); the target needs AUTOMOC:
#   include(${CMAKE_SOURCE_DIR}/qtshared/bus/BusRequests.cmake)
#   tvx_add_bus_requests(<target>)
include_guard(DIRECTORY)

set(TVX_BUS_REQUESTS_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core DBus)

function(tvx_add_bus_requests target)
  target_sources(${target} PRIVATE ${TVX_BUS_REQUESTS_DIR}/BusRequests.cpp ${TVX_BUS_REQUESTS_DIR}/BusRequests.h)
  target_include_directories(${target} PUBLIC ${TVX_BUS_REQUESTS_DIR})
  target_link_libraries(${target} PUBLIC Qt5::Core Qt5::DBus)
endfunction()
