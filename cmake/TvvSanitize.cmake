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

# TVV_TSAN=ON: everything with ThreadSanitizer, its own build folder (build-tsan/), for hunting
# races. libobs, Mesa and Qt are not instrumented: tsan.supp mutes reports wholly inside them.
# Run with TSAN_OPTIONS=suppressions=<source>/cmake/tsan.supp.
option(TVV_TSAN "Build everything with ThreadSanitizer" OFF)
if(TVV_TSAN)
  if(TVV_SANITIZE OR TVV_FUZZ)
    message(FATAL_ERROR "TVV_TSAN, TVV_SANITIZE and TVV_FUZZ are separate builds: choose one")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan does not model standalone fences; the races it finds are still real.
    add_compile_options(-Wno-tsan -Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=thread)
endif()
