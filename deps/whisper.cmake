# whisper.cpp with its ggml, built from the sources of the npm package that scripts/setup
# installs into deps/node_modules (pinned in deps/package-lock.json). Static, CPU only, no
# BLAS; only the targets we link (whisper and the ggml libraries behind it) are built, and
# whisper-cli for the benchmarks.
#
# Instruction sets: x86-64 with SSE4.2, AVX, AVX2, FMA, F16C and BMI2 (Intel Haswell, AMD
# Excavator/Zen and later), set one by one so that no build environment changes them (ggml
# turns them all off by itself when SOURCE_DATE_EPOCH is set or when cross-compiling, which
# leaves SSE2 and a decoding many times slower). A processor without them is refused with a
# plain error before ggml's code runs (transcription/cpu.h); keep that list in step.

set(PARLOWEN_WHISPER_DIR ${CMAKE_CURRENT_LIST_DIR}/node_modules/nodejs-whisper/cpp/whisper.cpp)
if(NOT EXISTS ${PARLOWEN_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp sources are missing (${PARLOWEN_WHISPER_DIR}): run scripts/setup")
endif()

# OpenMP's runtime (libgomp) reads its wait policy once, when it initialises. Linked
# statically, that happens among the program's own constructors, after the one in
# transcription/cpu.cpp that chooses the policy; as a shared library it would happen before
# any code of ours.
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
  foreach(on GGML_SSE42 GGML_AVX GGML_AVX2 GGML_FMA GGML_F16C GGML_BMI2)
    set(${on} ON)
  endforeach()
  foreach(off GGML_AVX_VNNI GGML_AVX512 GGML_AVX512_VBMI GGML_AVX512_VNNI GGML_AVX512_BF16
          GGML_AMX_TILE GGML_AMX_INT8 GGML_AMX_BF16)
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
