# parlowen_add_asset_set(<target> FOLDER <dir> SYMBOL <name>)
#
# A static library holding the UI files of <dir> as a compiled asset set, reached as
#   const parlowen::config::EmbeddedAssets& parlowen::ui_assets::<name>()
# declared in the generated header "<target>.h". Rebuilt whenever a file of the folder
# changes; a file added or removed re-runs the configure step.
set(PARLOWEN_ASSET_TABLE_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../src)

function(parlowen_add_asset_set target)
  cmake_parse_arguments(ARG "" "FOLDER;SYMBOL" "" ${ARGN})
  if(NOT ARG_FOLDER OR NOT ARG_SYMBOL)
    message(FATAL_ERROR "parlowen_add_asset_set(${target}) needs FOLDER and SYMBOL")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_FOLDER}/*")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(out_cpp ${out_dir}/${target}.cpp)
  set(out_h ${out_dir}/${target}.h)
  add_custom_command(OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND parlowen_asset_set_gen ${ARG_FOLDER} ${ARG_SYMBOL} ${out_cpp} ${out_h}
    DEPENDS parlowen_asset_set_gen ${files}
    COMMENT "UI asset set ${ARG_SYMBOL}"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp} ${out_h})
  target_include_directories(${target} PUBLIC ${out_dir} ${PARLOWEN_ASSET_TABLE_INCLUDE})
endfunction()
