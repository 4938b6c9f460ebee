# The configure-time warning about the repository's model key, run with cmake -P:
#   -DSOURCE_DIR=<repository> -DSCRATCH=<directory for temporary files>
# As a child (-DCHILD_KEY=<pem>) it only calls the check.
if(DEFINED CHILD_KEY)
  include("${SOURCE_DIR}/engine/store/model_key_warning.cmake")
  sonivale_warn_if_repository_model_key("${CHILD_KEY}"
    "${SOURCE_DIR}/keys/bundled_and_test_models_signing_key.pub.pem")
  return()
endif()

set(repository_key "${SOURCE_DIR}/keys/bundled_and_test_models_signing_key.pub.pem")
file(READ "${repository_key}" pem)
file(MAKE_DIRECTORY "${SCRATCH}")
# The same key laid out differently (CRLF line ends), and another key (the first
# two base64 digits of each line swapped).
string(REPLACE "\n" "\r\n" same "${pem}")
file(WRITE "${SCRATCH}/same.pub.pem" "${same}")
string(REGEX REPLACE "\n([A-Za-z0-9+/])([A-Za-z0-9+/])" "\n\\2\\1" other "${pem}")
if(other STREQUAL pem)
  message(FATAL_ERROR "could not derive a different key from ${repository_key}")
endif()
file(WRITE "${SCRATCH}/other.pub.pem" "${other}")

function(check key want_warning)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_DIR} -DCHILD_KEY=${key}
                          -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check of ${key} failed: ${err}")
  endif()
  string(REGEX REPLACE "[ \r\n]+" " " err "${err}")  # the message is wrapped
  string(FIND "${err}" "is the repository's own model key" at)
  if(want_warning AND at EQUAL -1)
    message(FATAL_ERROR "no warning for ${key}:\n${err}")
  elseif(NOT want_warning AND NOT at EQUAL -1)
    message(FATAL_ERROR "a warning for ${key}, which is not the repository key:\n${err}")
  endif()
endfunction()

check("${repository_key}" TRUE)
check("${SCRATCH}/same.pub.pem" TRUE)
check("${SCRATCH}/other.pub.pem" FALSE)
check("${SCRATCH}/missing.pub.pem" FALSE)
