# The page (web/), the node's shell part without GLib (node_shell_core: the build-time configuration,
# the node's command table and the window link's messages) and the window process's part without GTK
# (node_window_core: the embedded page files and what the page scheme answers). The page is rebuilt
# only when a file under web/ (other than its installed packages and build output) changes.

find_program(NODE_NPM npm)
if(NOT NODE_NPM)
  message(FATAL_ERROR "npm not found: the page in web/ needs Node.js and npm (scripts/install-deps.sh checks them)")
endif()
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(NODE_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(NODE_WEB_OUT ${PROJECT_BINARY_DIR}/web)
set(NODE_WEB_DIST ${NODE_WEB_OUT}/dist)
set(NODE_WEB_PAGE_STAMP ${NODE_WEB_OUT}/page.stamp)
set(NODE_WEB_TABLE ${NODE_WEB_OUT}/web_assets_table.cpp)

file(GLOB_RECURSE NODE_WEB_INPUTS CONFIGURE_DEPENDS
  ${NODE_WEB_DIR}/src/* ${NODE_WEB_DIR}/public/*)
list(APPEND NODE_WEB_INPUTS
  ${NODE_WEB_DIR}/index.html ${NODE_WEB_DIR}/package.json ${NODE_WEB_DIR}/package-lock.json
  ${NODE_WEB_DIR}/vite.config.ts ${NODE_WEB_DIR}/tsconfig.json ${NODE_WEB_DIR}/.npmrc)

add_custom_command(
  OUTPUT ${NODE_WEB_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${NODE_WEB_DIR} -DOUT_DIR=${NODE_WEB_DIST}
          -DSTAMP=${NODE_WEB_PAGE_STAMP} -DNPM=${NODE_NPM} -P ${PROJECT_SOURCE_DIR}/cmake/web_build.cmake
  DEPENDS ${NODE_WEB_INPUTS} ${PROJECT_SOURCE_DIR}/cmake/web_build.cmake
  COMMENT "Building the page (web/)"
  VERBATIM)

# The packer runs on the build machine; it is small and links only the Brotli encoder.
add_executable(web_asset_pack cmake/web_asset_pack.cpp)
target_link_libraries(web_asset_pack PRIVATE PkgConfig::BROTLI)
node_own_code(web_asset_pack)

if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(NODE_WEB_OBJECT_FORMAT macho)
else()
  set(NODE_WEB_OBJECT_FORMAT elf)
endif()
add_custom_command(
  OUTPUT ${NODE_WEB_TABLE}
  COMMAND web_asset_pack ${NODE_WEB_DIST} ${NODE_WEB_TABLE} ${NODE_WEB_OUT}/packed ${NODE_WEB_OBJECT_FORMAT}
  DEPENDS ${NODE_WEB_PAGE_STAMP} web_asset_pack
  COMMENT "Packing the page's files"
  VERBATIM)

add_library(node_shell_core STATIC
  src/shell/app_config.cpp src/shell/startup.cpp src/shell/command_args.cpp src/shell/command_tasks.cpp
  src/shell/commands.cpp src/shell/updates.cpp src/shell/window_messages.cpp ${NODE_WINDOW_ICON_SOURCE})
target_link_libraries(node_shell_core PUBLIC node_core)
node_own_code(node_shell_core)
node_fuzz_instrumented(node_shell_core)

# The window process's part without GTK, node_window_core: the packed page, what the page scheme
# answers and the URL opener's scope.
add_library(node_window_core STATIC
  src/window/page_scheme.cpp src/window/url_scope.cpp src/window/web_assets.cpp ${NODE_WEB_TABLE})
target_link_libraries(node_window_core PUBLIC node_shell_core PRIVATE PkgConfig::BROTLI)
node_own_code(node_window_core)
node_fuzz_instrumented(node_window_core)
