# The program with test commands of its own, for the page tests and the bridge benchmark;
# included by both (the benchmark build has no tests).
if(TARGET parlowen_page_probe)
  return()
endif()
add_executable(parlowen_page_probe ${CMAKE_CURRENT_LIST_DIR}/page_probe.cpp)
target_compile_options(parlowen_page_probe PRIVATE ${PARLOWEN_WARNINGS} -Wno-old-style-cast)
target_link_libraries(parlowen_page_probe PRIVATE parlowen_shell)
