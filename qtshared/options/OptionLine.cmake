# The command-line handling the browser and the idle screen share, compiled
# into each (one source, a copy per program):
#   include(${CMAKE_SOURCE_DIR}/qtshared/options/OptionLine.cmake)
#   tvx_add_option_line(<target>)
include_guard(DIRECTORY)

set(TVX_OPTION_LINE_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core)

function(tvx_add_option_line target)
  target_sources(${target} PRIVATE ${TVX_OPTION_LINE_DIR}/OptionLine.cpp ${TVX_OPTION_LINE_DIR}/OptionLine.h)
  target_include_directories(${target} PUBLIC ${TVX_OPTION_LINE_DIR})
  target_link_libraries(${target} PUBLIC Qt5::Core)
endfunction()
