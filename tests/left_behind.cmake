# The test run's check for processes and mounts the tests leave behind (tests/support/left_behind, which
# scripts/test runs ctest under), on real processes and mounts.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME left_behind COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/support/left_behind_test.py)
