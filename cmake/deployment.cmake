# The deployment's settings, written into one generated translation unit (src/deployment.cpp.in)
# so that other settings cost a recompile of that file and a relink.
#
# parlowen_write_deployment(<output>): writes <output> from the PARLOWEN_* variables, after
# checking each (they become C++ string literals). As a script:
#   cmake -DOUTPUT=<file> [-DSETTINGS=<settings.cmake>] [-DPARLOWEN_...=...] -P deployment.cmake
# where SETTINGS, when given, is included last (the release step writes one).
set(PARLOWEN_DEPLOYMENT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../src/deployment.cpp.in)
include(${CMAKE_CURRENT_LIST_DIR}/app_id.cmake)

function(parlowen_check_setting name pattern)
  if(NOT "${${name}}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name} \"${${name}}\" is not valid (expected ${pattern})")
  endif()
endfunction()

function(parlowen_write_deployment output)
  parlowen_check_app_id("${PARLOWEN_APP_ID}")
  # A host name or address, optionally with a port.
  parlowen_check_setting(PARLOWEN_MODEL_HOST "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  parlowen_check_setting(PARLOWEN_RELEASE_HOST "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  parlowen_check_setting(PARLOWEN_UPDATER_PUBKEY "^[A-Za-z0-9+/]+=*$")
  parlowen_check_setting(PARLOWEN_ENGINE_SHA256 "^([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])*$")
  string(LENGTH "${PARLOWEN_ENGINE_SHA256}" digest_length)
  if(NOT digest_length EQUAL 0 AND NOT digest_length EQUAL 64)
    message(FATAL_ERROR "PARLOWEN_ENGINE_SHA256 must be empty or 64 lower-case hex digits")
  endif()
  parlowen_check_setting(PARLOWEN_VERSION "^[0-9A-Za-z.+-]+$")
  parlowen_check_setting(PARLOWEN_PRODUCT_NAME "^[^\"\\\\]*$")
  parlowen_check_setting(PARLOWEN_DESCRIPTION "^[^\"\\\\]*$")
  configure_file(${PARLOWEN_DEPLOYMENT_TEMPLATE} ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(SETTINGS)
    include(${SETTINGS})
  endif()
  parlowen_write_deployment(${OUTPUT})
endif()
