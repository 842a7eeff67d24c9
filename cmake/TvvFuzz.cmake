# Fuzz targets: one per parser that takes bytes from a peer or a file.
#   tvv_add_fuzz_target(NAME SOURCES a.cpp ... [LIBS x ...] [LINKED y ...] CORPUS dir [CRASHES dir])
# SOURCES: the first defines LLVMFuzzerTestOneInput; the rest are the sources of the code under
# test, so that the fuzz build needs none of the project's own libraries. LINKED names the
# project libraries that already hold those sources: the normal build links them instead of
# compiling the sources a second time. CORPUS holds the seed inputs, CRASHES every input that once
# crashed the target (kept as a regression case).
#
# Normal build: fuzz_NAME replays CORPUS and CRASHES, one CTest case "fuzz.NAME" (no fuzzing); the
# replay main is compiled once for all targets.
# TVV_FUZZ=ON (clang): fuzz_NAME is the libFuzzer binary with AddressSanitizer and UBSan, built by
# the target tvv_fuzzers; scripts/fuzz runs them. The list of targets goes to fuzz_targets.txt.
# Everything that build compiles carries the sanitizers and the fuzzer's coverage, so a library a
# target links (LIBS) is searched and checked like the SOURCES themselves.
option(TVV_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(TVV_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz_targets.txt)
file(WRITE ${TVV_FUZZ_LIST} "")
if(TVV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TVV_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_custom_target(tvv_fuzzers)
  set(tvv_fuzz_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_options(${tvv_fuzz_san} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(${tvv_fuzz_san})
endif()

function(tvv_add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS;CRASHES" "SOURCES;LIBS;LINKED" ${ARGN})
  set(exe fuzz_${name})
  if(TVV_FUZZ)
    add_executable(${exe} ${F_SOURCES})
    target_compile_options(${exe} PRIVATE -g -O1)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(tvv_fuzzers ${exe})
  else()
    if(NOT TARGET tvv_fuzz_replay)
      add_library(tvv_fuzz_replay STATIC ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cpp)
      set_target_properties(tvv_fuzz_replay PROPERTIES AUTOMOC OFF)
    endif()
    set(sources ${F_SOURCES})
    if(F_LINKED)
      list(GET F_SOURCES 0 sources)
    endif()
    add_executable(${exe} ${sources})
    # Only replays a handful of files: not worth the optimiser's time.
    target_compile_options(${exe} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
    target_link_libraries(${exe} PRIVATE tvv_fuzz_replay ${F_LINKED})
    add_test(NAME fuzz.${name} COMMAND ${exe} ${F_CORPUS} ${F_CRASHES})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
  set_target_properties(${exe} PROPERTIES AUTOMOC OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${exe} PRIVATE ${F_LIBS})
  file(APPEND ${TVV_FUZZ_LIST} "${name}\t${CMAKE_BINARY_DIR}/fuzz/${exe}\t${F_CORPUS}\t${F_CRASHES}\n")
endfunction()
