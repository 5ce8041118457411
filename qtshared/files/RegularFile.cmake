# Opening the files a program reads without blocking on a FIFO or a device
# at their path (RegularFile.h), and the toolkit's style-sheet option read
# so (StyleSheetArg.h, which also needs Qt Widgets; StyleSheetText.h and
# StyleSheetScanner.h, which need Qt Gui). All header-only: each program and
# plug-in compiles its own copy.
#   include(${CMAKE_SOURCE_DIR}/qtshared/files/RegularFile.cmake)
#   tvx_add_regular_file(<target>)
include_guard(DIRECTORY)

set(TVX_REGULAR_FILE_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core)

function(tvx_add_regular_file target)
  target_include_directories(${target} PUBLIC ${TVX_REGULAR_FILE_DIR})
  target_link_libraries(${target} PUBLIC Qt5::Core)
endfunction()
