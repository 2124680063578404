# Browser tests (Playwright driving Debian's chromium through the browser bridge) and the native window
# smoke test under Xvfb: every tests/e2e/*.test.js is one ctest, run by node against the built app.
# Files named *.house.test.js use the House's fixed loopback port and share one resource lock.

find_program(TOLVA_NODE node REQUIRED)
set(tolva_e2e_dir ${CMAKE_SOURCE_DIR}/tests/e2e)
file(GLOB tolva_e2e_tests CONFIGURE_DEPENDS ${tolva_e2e_dir}/*.test.js)
foreach(test_file ${tolva_e2e_tests})
  get_filename_component(test_name ${test_file} NAME)
  string(REGEX REPLACE "\\.test\\.js$" "" test_name ${test_name})
  add_test(NAME e2e.${test_name} COMMAND ${TOLVA_NODE} --test --test-reporter=spec ${test_file}
           WORKING_DIRECTORY ${tolva_e2e_dir})
  set_tests_properties(e2e.${test_name} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "TOLVA_APP=$<TARGET_FILE:brask-tolva-free>;TOLVA_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output/e2e")
  if(test_name MATCHES "\\.house$")
    set_tests_properties(e2e.${test_name} PROPERTIES RESOURCE_LOCK house_7433)
  endif()
endforeach()
