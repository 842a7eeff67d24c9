# tvv_add_gtest(NAME SOURCES a.cpp ... LIBS x y [LABELS l] [TIMEOUT s] [ENV A=B ...] [CUSTOM_MAIN])
# CUSTOM_MAIN: the sources bring main() (for example to create a QApplication first).
# One executable per group; each case becomes its own CTest test so the suite runs in parallel.
enable_testing()
include(GoogleTest)
function(tvv_add_gtest name)
  cmake_parse_arguments(T "CUSTOM_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_CUSTOM_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    TVV_BUILD_DIR="${CMAKE_BINARY_DIR}" TVV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ENVIRONMENT "${T_ENV}")
endfunction()
