# The boot-logo view and animated-image viewer, compiled into each program
# that shows the boot logo (one source, a copy per program):
#   include(${CMAKE_SOURCE_DIR}/qtshared/splash/Splash.cmake)
#   tvx_add_splash(<target>)
# adds the sources, this folder to the include path and Qt Widgets and
# zlib to the target's libraries; the target's folder needs CMAKE_AUTOMOC.
# TVX_BOOTLOGO_SOURCES is the file reading and decoding alone (QtGui, zlib;
# its target also needs tvx_add_regular_file).
include_guard(DIRECTORY)

set(TVX_SPLASH_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TVX_BOOTLOGO_SOURCES ${TVX_SPLASH_DIR}/BootLogo.cpp ${TVX_SPLASH_DIR}/BootLogo.h)
set(TVX_SPLASH_SOURCES ${TVX_BOOTLOGO_SOURCES}
  ${TVX_SPLASH_DIR}/GifViewer.cpp ${TVX_SPLASH_DIR}/GifViewer.h
  ${TVX_SPLASH_DIR}/SplashScreenBase.cpp ${TVX_SPLASH_DIR}/SplashScreenBase.h)

# Files are opened with the non-blocking helper (qtshared/files).
include(${CMAKE_CURRENT_LIST_DIR}/../files/RegularFile.cmake)

find_package(ZLIB REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets)

function(tvx_add_splash target)
  target_sources(${target} PRIVATE ${TVX_SPLASH_SOURCES})
  target_include_directories(${target} PUBLIC ${TVX_SPLASH_DIR})
  target_link_libraries(${target} PUBLIC Qt5::Core Qt5::Gui Qt5::Widgets ZLIB::ZLIB)
  tvx_add_regular_file(${target})
endfunction()
