# The root authorities embedded in the API client: every *.crt file of a
# directory (Debian's ca-certificates), sorted by name, as one C++ source
# holding their DER bytes indexed by subject (builtin_roots_gen.cc writes it
# at build time).
#
# Included by tavik/CMakeLists.txt at configure time; also runs as a script
# (cmake -DTAVIK_ROOTS_DIR=... -DOUT=... -P builtin_roots.cmake), which the
# tests use to check that a directory without certificates is refused.

set(_TAVIK_BUILTIN_ROOTS_GEN_SRC ${CMAKE_CURRENT_LIST_DIR}/builtin_roots_gen.cc)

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
  if(CMAKE_SCRIPT_MODE_FILE)
    return()
  endif()
  add_executable(tavik_builtin_roots_gen ${_TAVIK_BUILTIN_ROOTS_GEN_SRC})
  target_link_libraries(tavik_builtin_roots_gen PRIVATE OpenSSL::Crypto)
  add_custom_command(OUTPUT ${out_file}
    COMMAND tavik_builtin_roots_gen ${out_file} ${roots_dir} ${files}
    DEPENDS tavik_builtin_roots_gen ${files}
    COMMENT "Embedding the root authorities of ${roots_dir}"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tavik_builtin_roots_source("${TAVIK_ROOTS_DIR}" "${OUT}")
endif()
