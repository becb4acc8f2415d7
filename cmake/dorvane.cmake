# Project-wide helpers: every library of ours is a static library whose sources are
# globbed from its directory, so adding a file never needs an edit here.

set(DORVANE_WARNINGS -Wall -Wextra -Werror)

# dorvane_library(NAME DIR [DEPS ...]): a static library from DIR/src/**.cpp with DIR/include public.
function(dorvane_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${dir}/include)
  target_compile_options(${name} PRIVATE ${DORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# dorvane_test(NAME SOURCES... DEPS ...): one GoogleTest binary, registered test by test.
function(dorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${DORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
