# One GoogleTest executable per area: vorn_add_test(NAME LABEL label [TIMEOUT seconds] SOURCES ... LIBRARIES ...);
# TIMEOUT bounds each discovered case.
add_library(vorn_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(vorn_test_main PUBLIC GTest::gtest)

# Against AdaptiveCpp:
# - kernels run on OpenMP threads, which by default spin while they wait; with
#   several test processes at once (ctest -j) the spinning threads starve the
#   working ones (a test of 0.1 s took a minute), so tests let them sleep;
# - the generic flow compiles kernels when first used, and by default again
#   for every new launch shape (resampling's tests took 220 s instead of 10);
#   tests check results, not speed, so they compile each kernel once;
# - each test executable is one ctest test, so that no process per test case
#   compiles the kernels anew.
set(VORN_TEST_ENVIRONMENT "OMP_WAIT_POLICY=passive;ACPP_ADAPTIVITY_LEVEL=0")

function(vorn_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vorn_test_main ${ARG_LIBRARIES})
  if(VORN_SYCL STREQUAL "ACPP")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "${VORN_TEST_ENVIRONMENT}")
  else()
    set(properties LABELS ${ARG_LABEL})
    if(ARG_TIMEOUT)
      list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
    endif()
    gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
