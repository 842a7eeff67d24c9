# TVV_SANITIZE=ON: the whole build (program, plugins, tests, fixtures) with AddressSanitizer and
# UBSan, for scripts/test --sanitize (its own build folder, build-asan/). A report stops the
# process, so a finding fails the test that ran into it.
option(TVV_SANITIZE "Build everything with AddressSanitizer and UBSan" OFF)
if(TVV_SANITIZE)
  if(TVV_FUZZ)
    message(FATAL_ERROR "TVV_SANITIZE and TVV_FUZZ are separate builds: choose one")
  endif()
  set(tvv_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_options(${tvv_san} -fno-omit-frame-pointer)
  # The instrumentation makes GCC see uninitialised reads that are not there (libstdc++'s regex
  # compiler among them); the plain build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(${tvv_san})
endif()
