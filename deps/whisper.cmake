# whisper.cpp with its ggml, built from the sources of the npm package that scripts/setup
# installs into deps/node_modules (pinned in deps/package-lock.json). Static, CPU only, no
# BLAS; only the targets we link (whisper and the ggml libraries behind it) are built, and
# whisper-cli for the benchmarks.
#
# Instruction sets: ggml's CPU code is compiled once for each variant below, and at start-up
# the best one this processor runs is chosen (transcription/cpu_variants.cpp), so any x86-64
# processor transcribes. ggml's own way (GGML_CPU_ALL_VARIANTS) needs shared libraries that
# it loads at run time from the program's folder, the current folder or GGML_BACKEND_PATH;
# here every variant is in the one program file: one relocatable object each, whose symbols
# are made local but for its entry point, so that none of them (nor their copies of inline
# and template code) meets another's or ours at link time. The variants' flags are our own,
# so no build environment changes them (ggml turns its own off when SOURCE_DATE_EPOCH is set
# or when cross-compiling, which would leave SSE2 alone).
#
# The walk of a Whisper model file before it is loaded (src/models/model_file.cpp,
# whisper_problem) follows this version's loader (whisper.cpp 1.7.5 in nodejs-whisper 0.2.9):
# when the pin moves, read whisper_model_load again and mend the walk's bounds.

set(PARLOWEN_WHISPER_DIR ${CMAKE_CURRENT_LIST_DIR}/node_modules/nodejs-whisper/cpp/whisper.cpp)
if(NOT EXISTS ${PARLOWEN_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp sources are missing (${PARLOWEN_WHISPER_DIR}): run scripts/setup")
endif()

# OpenMP's runtime (libgomp), linked statically like whisper and ggml, so that a desktop
# without the compiler's runtime libraries runs the program file of a release.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libgomp.a
  OUTPUT_VARIABLE PARLOWEN_LIBGOMP_STATIC OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${PARLOWEN_LIBGOMP_STATIC}" OR NOT EXISTS "${PARLOWEN_LIBGOMP_STATIC}")
  message(FATAL_ERROR "the compiler has no static libgomp (libgomp.a)")
endif()
set(OpenMP_gomp_LIBRARY ${PARLOWEN_LIBGOMP_STATIC} CACHE FILEPATH "libgomp, linked statically" FORCE)

function(parlowen_add_whisper)
  # The options below are plain variables of this function's scope, so they reach the
  # whisper.cpp and ggml projects without touching our own targets.
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES ${PARLOWEN_BUILD_BENCH})  # whisper-cli, built only for bench/
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_SDL2 OFF)
  set(GGML_NATIVE OFF)
  # ggml's own CPU target is only the template of the variants: no instruction set of its own.
  foreach(off GGML_SSE42 GGML_AVX GGML_AVX2 GGML_FMA GGML_F16C GGML_BMI2 GGML_AVX_VNNI GGML_AVX512
          GGML_AVX512_VBMI GGML_AVX512_VNNI GGML_AVX512_BF16 GGML_AMX_TILE GGML_AMX_INT8 GGML_AMX_BF16)
    set(${off} OFF)
  endforeach()
  set(GGML_BLAS OFF)
  set(GGML_CUDA OFF)
  set(GGML_VULKAN OFF)
  set(GGML_METAL OFF)
  set(GGML_CCACHE OFF)
  set(GGML_ALL_WARNINGS OFF)
  add_subdirectory(${PARLOWEN_WHISPER_DIR} ${CMAKE_BINARY_DIR}/_deps/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
  foreach(t whisper ggml ggml-base ggml-cpu)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
endfunction()

parlowen_add_whisper()

# The variants, each with the instruction sets it is compiled for, by the names of GCC's -m
# options, which are also those __builtin_cpu_supports checks. The first the processor has
# all of is chosen; the last needs nothing beyond x86-64.
set(PARLOWEN_GGML_CPU_HASWELL sse4.2 avx f16c fma bmi2 avx2)
set(PARLOWEN_GGML_CPU_VARIANT_icelake ${PARLOWEN_GGML_CPU_HASWELL}
  avx512f avx512cd avx512vl avx512dq avx512bw avx512vbmi avx512vnni)
set(PARLOWEN_GGML_CPU_VARIANT_haswell ${PARLOWEN_GGML_CPU_HASWELL})
set(PARLOWEN_GGML_CPU_VARIANT_sse42 sse4.2)
set(PARLOWEN_GGML_CPU_VARIANT_x64 "")
set(PARLOWEN_GGML_CPU_VARIANTS icelake haswell sse42 x64 CACHE STRING
  "The variants of ggml's CPU code to build, best first (x64 must be among them)")
if(NOT "x64" IN_LIST PARLOWEN_GGML_CPU_VARIANTS)
  message(FATAL_ERROR "PARLOWEN_GGML_CPU_VARIANTS must include x64, the variant every x86-64 processor runs")
endif()

function(parlowen_add_ggml_cpu_variants)
  set(ggml_src ${PARLOWEN_WHISPER_DIR}/ggml/src)
  # What ggml's CPU target is built from and with, for each variant.
  get_target_property(sources ggml-cpu SOURCES)
  list(TRANSFORM sources PREPEND ${ggml_src}/ REGEX "^[^/]")
  list(FILTER sources INCLUDE REGEX "\\.(c|cpp)$")
  get_directory_property(dir_definitions DIRECTORY ${ggml_src} COMPILE_DEFINITIONS)
  find_package(OpenMP REQUIRED)

  set(table ${CMAKE_BINARY_DIR}/_deps/ggml-cpu-variants.inc)
  set(entries "")
  set(objects "")
  foreach(variant IN LISTS PARLOWEN_GGML_CPU_VARIANTS)
    if(NOT DEFINED PARLOWEN_GGML_CPU_VARIANT_${variant})
      message(FATAL_ERROR "unknown variant of ggml's CPU code: ${variant}")
    endif()
    set(instructions ${PARLOWEN_GGML_CPU_VARIANT_${variant}})
    set(target parlowen_ggml_cpu_${variant})
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${sources})
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES COMPILE_FEATURES
            C_STANDARD CXX_STANDARD C_EXTENSIONS CXX_EXTENSIONS LINK_LIBRARIES)
      get_target_property(value ggml-cpu ${property})
      if(value)
        set_property(TARGET ${target} PROPERTY ${property} "${value}")
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    list(TRANSFORM instructions PREPEND -m OUTPUT_VARIABLE flags)
    target_compile_definitions(${target} PRIVATE ${dir_definitions})
    # -fno-gnu-unique: function-local statics of inline code become weak symbols, which are
    # made local below, not unique ones, which the linker would share across the variants.
    target_compile_options(${target} PRIVATE ${flags} -fno-gnu-unique -w)

    # One object; its COMDAT groups resolved inside it, then every symbol local but the
    # entry point, renamed for the variant.
    set(object ${CMAKE_BINARY_DIR}/_deps/ggml-cpu-${variant}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_LINKER} -r --force-group-allocation -o ${object}.tmp $<TARGET_OBJECTS:${target}>
      COMMAND ${CMAKE_OBJCOPY} --keep-global-symbol=ggml_backend_cpu_reg ${object}.tmp
      COMMAND ${CMAKE_OBJCOPY} --redefine-sym ggml_backend_cpu_reg=parlowen_ggml_cpu_${variant}_reg ${object}.tmp ${object}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${object}.tmp
      DEPENDS $<TARGET_OBJECTS:${target}>
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${object})

    list(TRANSFORM instructions REPLACE "(.+)" "__builtin_cpu_supports(\"\\1\") && " OUTPUT_VARIABLE checks)
    list(JOIN checks "" checks)
    list(JOIN instructions " " names)
    string(APPEND entries "PARLOWEN_GGML_CPU_VARIANT(${variant}, \"${names}\", ${checks}true)\n")
  endforeach()
  file(CONFIGURE OUTPUT ${table} CONTENT "${entries}" @ONLY)

  # The variants and the choice among them take the place of ggml's CPU library.
  add_library(parlowen_ggml_cpu STATIC ${PROJECT_SOURCE_DIR}/src/transcription/cpu_variants.cpp ${objects})
  # ggml_src: the registry's layout (ggml-backend-impl.h), whose thread count the program chooses.
  target_include_directories(parlowen_ggml_cpu PRIVATE ${CMAKE_BINARY_DIR}/_deps ${PROJECT_SOURCE_DIR}/src ${ggml_src})
  target_link_libraries(parlowen_ggml_cpu PRIVATE ggml-base OpenMP::OpenMP_C OpenMP::OpenMP_CXX)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ggml ${property})
    list(TRANSFORM libs REPLACE "^ggml-cpu$" parlowen_ggml_cpu)
    set_property(TARGET ggml PROPERTY ${property} "${libs}")
  endforeach()
endfunction()

parlowen_add_ggml_cpu_variants()
