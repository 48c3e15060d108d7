# Runs builtin_roots.cmake on a directory without certificates: it has to
# stop (a failing exit status, no source written) and say why.
#
#   cmake -DSCRIPT=builtin_roots.cmake -DROOTS_DIR=... -DOUT=... -P roots_required_test.cmake
file(REMOVE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -DTAVIK_ROOTS_DIR=${ROOTS_DIR} -DOUT=${OUT} -P ${SCRIPT}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "A directory without root certificates was accepted:\n${out}")
endif()
if(EXISTS ${OUT})
  message(FATAL_ERROR "A directory without root certificates still gave ${OUT}")
endif()
if(NOT out MATCHES "No root certificates [(][*][.]crt[)] found in TAVIK_ROOTS_DIR")
  message(FATAL_ERROR "The refusal does not say why:\n${out}")
endif()
