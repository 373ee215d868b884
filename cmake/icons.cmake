# The application's icons, made at build time from the page's own /app-icon.svg with Debian's tools
# (scripts/install-deps.sh installs them): the bundle's icon files under icons/ (the PNG sizes, the
# macOS .icns and the Windows .ico), which are also the hicolor theme's sizes for installation, and
# the 32 × 32 window icon compiled into the program as raw RGBA (node_shell_core).
find_program(NODE_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(NODE_PNG2ICNS png2icns REQUIRED)
find_program(NODE_ICOTOOL icotool REQUIRED)
pkg_check_modules(ICON_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

set(NODE_ICON_SVG ${PROJECT_SOURCE_DIR}/web/public/app-icon.svg)
set(NODE_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
set(NODE_ICON_32 ${NODE_ICON_DIR}/32x32.png)
set(NODE_ICON_128 ${NODE_ICON_DIR}/128x128.png)
set(NODE_ICON_256 ${NODE_ICON_DIR}/128x128@2x.png)
set(NODE_ICON_ICNS ${NODE_ICON_DIR}/icon.icns)
set(NODE_ICON_ICO ${NODE_ICON_DIR}/icon.ico)
set(NODE_ICON_RGBA ${NODE_ICON_DIR}/32x32.rgba)
set(NODE_WINDOW_ICON_SOURCE ${PROJECT_BINARY_DIR}/window_icon.cpp)

add_custom_command(
  OUTPUT ${NODE_ICON_32} ${NODE_ICON_128} ${NODE_ICON_256}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NODE_ICON_DIR}
  COMMAND ${NODE_RSVG_CONVERT} --width 32 --height 32 --output ${NODE_ICON_32} ${NODE_ICON_SVG}
  COMMAND ${NODE_RSVG_CONVERT} --width 128 --height 128 --output ${NODE_ICON_128} ${NODE_ICON_SVG}
  COMMAND ${NODE_RSVG_CONVERT} --width 256 --height 256 --output ${NODE_ICON_256} ${NODE_ICON_SVG}
  DEPENDS ${NODE_ICON_SVG}
  COMMENT "Drawing the application icons"
  VERBATIM)
# png2icns names every size it stores on standard output: kept out of the build's log.
add_custom_command(
  OUTPUT ${NODE_ICON_ICNS} ${NODE_ICON_ICO}
  COMMAND ${NODE_PNG2ICNS} ${NODE_ICON_ICNS} ${NODE_ICON_32} ${NODE_ICON_128} ${NODE_ICON_256} > /dev/null
  COMMAND ${NODE_ICOTOOL} --create --output=${NODE_ICON_ICO} ${NODE_ICON_32} ${NODE_ICON_128} ${NODE_ICON_256}
  DEPENDS ${NODE_ICON_32} ${NODE_ICON_128} ${NODE_ICON_256}
  COMMENT "Packing the application icons"
  VERBATIM)

# Runs on the build machine and links only gdk-pixbuf, which GTK brings anyway.
add_executable(icon_rgba cmake/icon_rgba.cpp)
target_link_libraries(icon_rgba PRIVATE PkgConfig::ICON_PIXBUF)
node_own_code(icon_rgba)
add_custom_command(
  OUTPUT ${NODE_WINDOW_ICON_SOURCE} ${NODE_ICON_RGBA}
  # The image library's caches outlive this short run; under the sanitizers they are no leak to fail on.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:icon_rgba> ${NODE_ICON_32} ${NODE_WINDOW_ICON_SOURCE} ${NODE_ICON_RGBA}
  DEPENDS ${NODE_ICON_32} icon_rgba
  COMMENT "Compiling in the window icon"
  VERBATIM)
add_custom_target(node_icons ALL DEPENDS ${NODE_ICON_ICNS} ${NODE_ICON_ICO} ${NODE_ICON_RGBA})
