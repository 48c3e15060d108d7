# Configures a release build the way `make build` does, with no trust
# material named, and checks that it carries no SRP modulus key and no release
# key: above all not the service double's, whose private halves anyone can
# read in tests/service.
# A test build that names no key must be refused.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P release_trust.cmake
set(release ${WORK_DIR}/release)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${release} -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The release configuration failed:\n${out}")
endif()

set(header ${release}/kivo/generated/kivo_login_config.h)
file(READ ${header} config)
file(READ ${SOURCE_DIR}/tests/service/keys/srp_modulus_public_key.asc double_key)
string(STRIP "${double_key}" double_key)
string(FIND "${config}" "${double_key}" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "The release build carries the service double's modulus key (${header})")
endif()
if(NOT config MATCHES "kSrpModulusKey = R\"modulus_key\\(\\)modulus_key\";")
  message(FATAL_ERROR "The release build carries a modulus key by default (${header}):\n${config}")
endif()

# Nor a release key: above all not the double's test key, which would let
# anyone sign an update.
set(cli_header ${release}/kivo-cli/generated/kivo_cli_config.h)
file(READ ${cli_header} cli_config)
file(READ ${SOURCE_DIR}/tests/service/keys/release_public_key.asc double_release_key)
string(STRIP "${double_release_key}" double_release_key)
string(FIND "${cli_config}" "${double_release_key}" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "The release build carries the service double's release key (${cli_header})")
endif()
if(NOT cli_config MATCHES "kReleaseKey = R\"release_key\\(\\)release_key\";")
  message(FATAL_ERROR "The release build carries a release key by default (${cli_header}):\n${cli_config}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/tests -G Ninja -DCMAKE_BUILD_TYPE=Release
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "The tests log in to the service double")
  message(FATAL_ERROR "A test build without the double's modulus key was not refused:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
