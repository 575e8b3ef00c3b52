# One GoogleTest executable per area: vorn_add_test(NAME LABEL label SOURCES ... LIBRARIES ...)
add_library(vorn_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(vorn_test_main PUBLIC GTest::gtest)

# AdaptiveCpp runs kernels on OpenMP threads, which by default spin while they
# wait; with several test processes at once (ctest -j) the spinning threads
# starve the working ones (a test of 0.1 s took a minute), so tests let them sleep.
set(VORN_TEST_ENVIRONMENT "")
if(VORN_SYCL STREQUAL "ACPP")
  set(VORN_TEST_ENVIRONMENT ENVIRONMENT OMP_WAIT_POLICY=passive)
endif()

function(vorn_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vorn_test_main ${ARG_LIBRARIES})
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} ${VORN_TEST_ENVIRONMENT} DISCOVERY_TIMEOUT 60)
endfunction()
