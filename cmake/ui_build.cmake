# The UI folder compiled into the program: the ui/ Vite project, built into the build tree
# whenever one of its sources changes (they are configure dependencies), or a built folder
# given with -DPARLOWEN_UI_DIR=<dir>.
set(PARLOWEN_UI_DIR "" CACHE PATH "Built UI folder compiled into the program (empty: build ui/ with Vite)")
if(PARLOWEN_UI_DIR STREQUAL "")
  set(PARLOWEN_UI_BUILT ${PROJECT_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/ui/src/* ${PROJECT_SOURCE_DIR}/ui/*.html)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ui_sources}
    ${PROJECT_SOURCE_DIR}/ui/vite.config.js ${PROJECT_SOURCE_DIR}/ui/package-lock.json)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules/.bin/vite)
    message(FATAL_ERROR "ui/node_modules is missing: run scripts/setup first")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PARLOWEN_UI_OUT=${PARLOWEN_UI_BUILT}
      ${PARLOWEN_NODE} node_modules/vite/bin/vite.js build --logLevel warn
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui
    RESULT_VARIABLE ui_status)
  if(NOT ui_status EQUAL 0)
    message(FATAL_ERROR "the UI build (vite build in ui/) failed")
  endif()
  set(PARLOWEN_UI_SOURCE_DIR ${PARLOWEN_UI_BUILT})
else()
  set(PARLOWEN_UI_SOURCE_DIR ${PARLOWEN_UI_DIR})
endif()
