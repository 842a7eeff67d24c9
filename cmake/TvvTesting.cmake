# tvv_add_gtest(NAME SOURCES a.cpp ... LIBS x y [LABELS l] [TIMEOUT s] [ENV A=B ...] [CUSTOM_MAIN])
# CUSTOM_MAIN: the sources bring main() (for example to create a QApplication first).
# SERIAL: the cases run alone (timing-sensitive network paths that a starved CPU would skew).
# One executable per group; each case becomes its own CTest test so the suite runs in parallel.
enable_testing()
include(GoogleTest)
function(tvv_add_gtest name)
  cmake_parse_arguments(T "CUSTOM_MAIN;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_CUSTOM_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # Test code needs no -O2: at -O1 it compiles in about two thirds of the time (what it tests keeps
  # the libraries' own optimisation).
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  target_compile_definitions(${name} PRIVATE
    TVV_BUILD_DIR="${CMAKE_BINARY_DIR}" TVV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # Listing a test program starts its libraries (the web engine's takes seconds): on a loaded
  # machine the default 5 s would fail the whole run before any test starts.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial})
  # List properties do not survive gtest_discover_tests' own PROPERTIES, so they are set by a
  # script that CTest runs after the discovered tests are known.
  if(T_LABELS OR T_ENV)
    set(setter "")
    if(T_LABELS)
      string(APPEND setter " LABELS \"${T_LABELS}\"")
    endif()
    if(T_ENV)
      string(APPEND setter " ENVIRONMENT \"${T_ENV}\"")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${script}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${setter})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()
