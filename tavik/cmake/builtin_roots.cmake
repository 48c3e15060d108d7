# The root authorities embedded in the API client: every *.crt file of a
# directory (Debian's ca-certificates), sorted by name, as one C++ source
# holding the PEM text and the count.
#
# Included by tavik/CMakeLists.txt at configure time; also runs as a script
# (cmake -DTAVIK_ROOTS_DIR=... -DOUT=... -P builtin_roots.cmake), which the
# tests use to check that a directory without certificates is refused.

function(tavik_builtin_roots_source roots_dir out_file)
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB files "${roots_dir}/*.crt")
  else()
    file(GLOB files CONFIGURE_DEPENDS "${roots_dir}/*.crt")
  endif()
  list(SORT files)
  list(LENGTH files count)
  # Without its built-in trust anchors the client would refuse every server
  # it does not pin, so the build stops here.
  if(count EQUAL 0)
    message(FATAL_ERROR "No root certificates (*.crt) found in TAVIK_ROOTS_DIR (${roots_dir}) to embed in "
                        "the API client; install ca-certificates or set TAVIK_ROOTS_DIR to a directory "
                        "holding them.")
  endif()
  set(text "// Generated from ${roots_dir}; do not edit.\n#include <cstddef>\n\nnamespace tavik {\n\n")
  string(APPEND text "extern const std::size_t kBuiltinRootsCount = ${count};\n")
  string(APPEND text "extern const char kBuiltinRootsPem[] =\n")
  foreach(f IN LISTS files)
    file(READ ${f} pem)
    string(APPEND text "R\"pem(${pem})pem\"\n")
  endforeach()
  string(APPEND text "\"\";\n\n}  // namespace tavik\n")
  file(CONFIGURE OUTPUT ${out_file} CONTENT "${text}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tavik_builtin_roots_source("${TAVIK_ROOTS_DIR}" "${OUT}")
endif()
