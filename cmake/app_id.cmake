# parlowen_check_app_id(<id>): stops the configure step unless <id> is an application id:
# two or more elements separated by ".", each of A-Z a-z 0-9 _ - and not starting with a
# digit, at most 255 characters. Run as a script (cmake -DPARLOWEN_APP_ID=<id> -P app_id.cmake)
# it checks that one id.
function(parlowen_check_app_id id)
  string(LENGTH "${id}" length)
  if(length GREATER 255 OR NOT id MATCHES "^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$")
    message(FATAL_ERROR "PARLOWEN_APP_ID \"${id}\" is not an application id: two or more elements separated by "
      "\".\", each of A-Z a-z 0-9 _ - and not starting with a digit, at most 255 characters")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  parlowen_check_app_id("${PARLOWEN_APP_ID}")
endif()
