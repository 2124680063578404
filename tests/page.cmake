# The embedded page's own tests. The unit tests of its pure parts (tests/page_unit/*.test.js: the
# language layer, the preview adapter, the models and bounds) run under node without a browser, one
# ctest per file. The browser tests (tests/e2e/page_*.test.js) are registered by tests/e2e.cmake like
# every browser test.

find_program(TOLVA_NODE node REQUIRED)
set(tolva_page_unit_dir ${CMAKE_SOURCE_DIR}/tests/page_unit)
file(GLOB tolva_page_unit_tests CONFIGURE_DEPENDS ${tolva_page_unit_dir}/*.test.js)
foreach(test_file ${tolva_page_unit_tests})
  get_filename_component(test_name ${test_file} NAME)
  string(REGEX REPLACE "\\.test\\.js$" "" test_name ${test_name})
  add_test(NAME page_unit.${test_name} COMMAND ${TOLVA_NODE} --test --test-reporter=spec ${test_file}
           WORKING_DIRECTORY ${tolva_page_unit_dir})
  set_tests_properties(page_unit.${test_name} PROPERTIES TIMEOUT 60)
endforeach()
