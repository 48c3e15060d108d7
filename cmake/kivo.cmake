# Declarations for the project's libraries, programs and tests.
#
#   kivo_library(NAME SRCS ... [DEPS ...] [PRIVATE_DEPS ...])
#   kivo_executable(NAME SRCS ... [DEPS ...])
#   kivo_test(NAME SRCS ... [DEPS ...])
#
# A library NAME builds from NAME/src and exports NAME/include (when the
# library has one).

# Most of a local command's start-up is the loader's work before main: the
# symbol lookups and relocations of every shared library the program loads.
# A release build therefore links statically the libraries that ship an
# archive (every later find_library, find_package and pkg_check_modules takes
# the archive first), the C++ runtime among them, and compiles the formatting
# library's few out-of-line functions itself (the system ships no archive of
# it). ICU's data goes in too (30 MB of the file, read only where a case
# mapping looks): the archive of ICU's code refers to it as a variable, which
# against the shared data library the loader would copy whole into the
# program at every start. Those without an archive stay shared: libunistring
# (which the archives of libpsl and libidn2 need) and uriparser. The
# sanitizer and fuzz builds link everything shared.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT KIVO_SANITIZE AND NOT KIVO_FUZZ)
  set(_kivo_link_static_default ON)
else()
  set(_kivo_link_static_default OFF)
endif()
option(KIVO_LINK_STATIC "Link the program with the static archives of the libraries that ship one"
       ${_kivo_link_static_default})
# A build directory configured in the other mode holds the other mode's
# library paths in its cache: find them again.
if(NOT "${_KIVO_LINK_STATIC_CONFIGURED}" STREQUAL "${KIVO_LINK_STATIC}")
  get_property(_kivo_cached DIRECTORY PROPERTY CACHE_VARIABLES)
  foreach(var IN LISTS _kivo_cached)
    get_property(_kivo_type CACHE ${var} PROPERTY TYPE)
    if(_kivo_type STREQUAL "FILEPATH" AND "${${var}}" MATCHES "\\.(a|so)(\\.[0-9.]+)?$")
      unset(${var} CACHE)
    endif()
  endforeach()
  set(_KIVO_LINK_STATIC_CONFIGURED "${KIVO_LINK_STATIC}" CACHE INTERNAL "")
endif()
if(KIVO_LINK_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a .so)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(Protobuf_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

# kivo_static_dependencies(PREFIX [TARGET...]): after pkg_check_modules(PREFIX
# ... IMPORTED_TARGET), in a static link, the archives of PkgConfig::PREFIX
# carry what they need: what pkg-config --static names (the system's own
# libraries by name) and the TARGETs a module's file leaves out. Each archive
# becomes an imported library of its own, so that the link line puts what it
# needs after it.
function(kivo_static_dependencies prefix)
  if(NOT KIVO_LINK_STATIC)
    return()
  endif()
  set(needs ${ARGN})
  foreach(lib IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(lib IN_LIST ${prefix}_LIBRARIES)
      continue()
    elseif(lib MATCHES "^(c|m|dl|pthread|rt)$")
      list(APPEND needs ${lib})
    else()
      find_library(KIVO_STATIC_LIBRARY_${lib} ${lib} REQUIRED)
      list(APPEND needs ${KIVO_STATIC_LIBRARY_${lib}})
    endif()
  endforeach()
  get_target_property(libraries PkgConfig::${prefix} INTERFACE_LINK_LIBRARIES)
  set(items)
  foreach(library IN LISTS libraries)
    if(library MATCHES "\\.a$")
      get_filename_component(archive ${library} NAME_WE)
      add_library(kivo_${archive} STATIC IMPORTED)
      set_target_properties(kivo_${archive} PROPERTIES IMPORTED_LOCATION ${library} INTERFACE_LINK_LIBRARIES "${needs}")
      list(APPEND items kivo_${archive})
    else()
      list(APPEND items ${library})
    endif()
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${items})
endfunction()

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
# ICU: the case mappings of its common library, with its data.
find_package(ICU REQUIRED COMPONENTS uc data)
if(KIVO_LINK_STATIC)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data ${CMAKE_DL_LIBS} Threads::Threads)
endif()
find_package(OpenSSL 3 REQUIRED)

# GCC 12 false positives, both known: -Wmaybe-uninitialized on std::optional
# and std::variant members; -Wmismatched-new-delete on coroutine frames, whose
# operator new and operator delete are the promise type's own matching pair
# (Boost.Asio's awaitable frames), which GCC 12 does not see through.
#
# The release build turns the warnings of the project's own targets into
# errors (the Makefile's `build`), so that a warning cannot land unseen. A
# dropped result (base::Result is [[nodiscard]]) is an error in every build,
# the tests' included: a lost error is a fault, not a matter of style.
option(KIVO_WERROR "Treat warnings of the project's own targets as errors" OFF)
set(KIVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Werror=unused-result
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-mismatched-new-delete>
    $<$<BOOL:${KIVO_WERROR}>:-Werror>)
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
set(KIVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

add_compile_definitions(
    BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED)

# Hardening, in every build, as the platform builds a program that holds
# secrets: a stack protector, stack clash protection, control-flow
# protection, relocations read-only from start-up, and, where the compiler
# optimises (FORTIFY needs it), the checked forms of the C library's string
# and memory functions. Every target declared below gets them, the
# formatting library's compiled part too: secrets are formatted through it.
# scripts/check-hardening holds each compiled unit of a build to them.
include(CheckCXXCompilerFlag)
add_compile_options(-fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KIVO_HAS${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag})
  if(${have_flag})
    add_compile_options(${flag})
  endif()
endforeach()
# FORTIFY: on in the optimised configurations; a build that optimises
# otherwise (the Makefile's test build, Debug at -O1) turns it on itself.
# -U first: a compiler that defines _FORTIFY_SOURCE itself would warn of the
# redefinition.
set(_kivo_optimised_configurations Release RelWithDebInfo MinSizeRel)
if(CMAKE_BUILD_TYPE IN_LIST _kivo_optimised_configurations)
  set(_kivo_fortify_default ON)
else()
  set(_kivo_fortify_default OFF)
endif()
option(KIVO_FORTIFY "Compile with _FORTIFY_SOURCE=2 (needs optimisation)" ${_kivo_fortify_default})
if(KIVO_FORTIFY)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
add_link_options(-Wl,-z,relro,-z,now)

# The formatting library's compiled part, in a static link: declared after
# the hardening above, so that it is built like the project's own units.
# Unlike fmt's shared target it does not define FMT_SHARED to its users:
# that marks the library's functions for a shared library (visibility
# "default" here, import on Windows), which in one statically linked program
# changes nothing.
if(KIVO_LINK_STATIC)
  add_library(kivo_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cc)
  add_library(fmt::fmt ALIAS kivo_fmt)
else()
  find_package(fmt REQUIRED)
endif()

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

# Precompiled headers (KIVO_PRECOMPILED_HEADERS, off by default): the heavy
# libraries, most of whose sources reach Asio's coroutines, fmt and base's
# results and JSON codec through their own headers, parse those once per
# library. That pays only in a build without a warm compiler cache: measured
# in the sanitizer build, a source of these libraries compiles in about 14%
# less CPU time, but each precompiled header is some 100 MB that ccache hashes
# for every source using it, and a build from a warm cache took about 70%
# more CPU time and 20% more wall time than without. The small libraries
# gain nothing either way: most of their sources include none of these.
option(KIVO_PRECOMPILED_HEADERS "Precompile the heavy headers of the larger libraries" OFF)
set(KIVO_PRECOMPILED_LIBRARIES tavik kivo kivo_cli)
set(KIVO_PRECOMPILED_HEADER_FILES <boost/asio/awaitable.hpp> <fmt/format.h> [["base/json.h"]] [["base/result.h"]])

function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _kivo_target_common(${name})
  if(KIVO_PRECOMPILED_HEADERS AND name IN_LIST KIVO_PRECOMPILED_LIBRARIES)
    target_precompile_headers(${name} PRIVATE ${KIVO_PRECOMPILED_HEADER_FILES})
    # ccache takes a compile that uses a precompiled header only when it may
    # ignore the macros the header defines and __DATE__/__TIME__, and the
    # header's modification time (it is written just before its users).
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
        "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
    endif()
  endif()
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
