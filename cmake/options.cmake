# Warnings, sanitizers and fuzzing instrumentation. Warnings apply to our own targets only
# (node_own_code), never to Boost.

function(node_own_code target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(NODE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # lld links the big test programs in a fraction of the time the default linker takes.
  add_link_options(-fuse-ld=lld)
endif()

if(NODE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's function sanitizer trips over coroutine frames.
    add_compile_options(-fno-sanitize=function)
  endif()
  # Instrumented programs carry millions of relative relocations (check data, coverage tables) that a
  # position-independent program applies at every start; the tests start a process per case, so their
  # programs are position-dependent, which halves the start.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(NODE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT NODE_SANITIZE)
    message(FATAL_ERROR "NODE_FUZZ needs clang and NODE_SANITIZE: the fuzz targets share the sanitizer build")
  endif()
endif()

# The libraries the fuzz targets exercise carry libFuzzer's coverage instrumentation, so the tests and
# the fuzz targets share one build of them. Programs that do not link libFuzzer get the sanitizer
# runtime's empty coverage hooks.
function(node_fuzz_instrumented target)
  if(NODE_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The build must fit two cores: keep debug info small.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-g1)
endif()

# Headers nearly every file of a target includes, parsed once per target instead of once per file.
set(NODE_PCH_COMMON
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <string_view>
  <system_error> <utility> <variant> <vector>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/io_context.hpp>
  <boost/asio/this_coro.hpp>)
function(node_precompiled target)
  target_precompile_headers(${target} PRIVATE ${NODE_PCH_COMMON} ${ARGN})
endfunction()
