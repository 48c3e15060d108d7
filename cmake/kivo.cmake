# Declarations for the project's libraries, programs and tests.
#
#   kivo_library(NAME SRCS ... [DEPS ...] [PRIVATE_DEPS ...])
#   kivo_executable(NAME SRCS ... [DEPS ...])
#   kivo_test(NAME SRCS ... [DEPS ...])
#
# A library NAME builds from NAME/src and exports NAME/include (when the
# library has one).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# GCC 12 false positives, both known: -Wmaybe-uninitialized on std::optional
# and std::variant members; -Wmismatched-new-delete on coroutine frames, whose
# operator new and operator delete are the promise type's own matching pair
# (Boost.Asio's awaitable frames), which GCC 12 does not see through.
#
# The release build turns the warnings of the project's own targets into
# errors (the Makefile's `build`), so that a warning cannot land unseen.
option(KIVO_WERROR "Treat warnings of the project's own targets as errors" OFF)
set(KIVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-mismatched-new-delete>
    $<$<BOOL:${KIVO_WERROR}>:-Werror>)
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
set(KIVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

add_compile_definitions(
    BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED)

if(KIVO_SANITIZE)
  add_compile_options(${KIVO_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

function(_kivo_target_common target)
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
endfunction()

# The service double's cache of generated key material, one for every test
# that starts a double: ctest fills it first (the service_cache fixture of
# tests/CMakeLists.txt).
set(KIVO_DOUBLE_CACHE "${CMAKE_BINARY_DIR}/service-cache" CACHE PATH
    "Cache of the key material the service double generates per scenario")

function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _kivo_target_common(${name})
endfunction()

function(kivo_executable name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} base_zeroing_alloc)
  _kivo_target_common(${name})
endfunction()

# Without KIVO_TESTS the test target is still declared (so that a
# library's CMakeLists.txt may set its properties) but never built.
# RESOURCE_LOCK names a lock that ctest holds while any one of the binary's
# tests runs: for tests that start local servers on ports chosen as free,
# which two processes may otherwise both choose. DOUBLE: the binary's tests
# start the service double, with the warm cache. TEST_PROPERTIES: further
# ctest properties of each of its tests (name value pairs, no lists).
function(kivo_test name)
  cmake_parse_arguments(ARG "DOUBLE" "RESOURCE_LOCK" "SRCS;DEPS;TEST_PROPERTIES" ${ARGN})
  if(KIVO_TESTS)
    add_executable(${name} ${ARG_SRCS})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SRCS})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} base_zeroing_alloc GTest::gmock GTest::gtest GTest::gtest_main)
  _kivo_target_common(${name})
  if(KIVO_TESTS)
    set(properties TIMEOUT 300 ${ARG_TEST_PROPERTIES})
    if(ARG_RESOURCE_LOCK)
      list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(ARG_DOUBLE)
      list(APPEND properties ENVIRONMENT "KIVO_DOUBLE_CACHE=${KIVO_DOUBLE_CACHE}" FIXTURES_REQUIRED service_cache)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()

# Fuzz targets: built only with KIVO_FUZZ=ON (clang, `make fuzz`), into
# <build>/fuzz/, and collected by the `fuzz_targets` target.
option(KIVO_FUZZ "Build the fuzz targets (clang only)" OFF)
if(KIVO_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()
function(kivo_fuzz name)
  if(NOT KIVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name})
endfunction()
