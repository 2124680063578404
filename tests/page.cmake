# The embedded page's own tests. The unit tests of its pure parts (tests/page_unit/*.test.js: the
# language layer, the preview adapter, the models and bounds) run under node without a browser, one
# ctest per file. The browser tests (tests/e2e/page_*.test.js) are registered by tests/e2e.cmake like
# every browser test; the walk against the fake House on 127.0.0.1:7433 also takes the House port lock and
# is given the fake House program (tests/house_commands.cmake) in TOLVA_FAKE_HOUSE.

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

file(GLOB tolva_page_walks CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/page_*.house.test.js)
foreach(test_file ${tolva_page_walks})
  get_filename_component(test_name ${test_file} NAME)
  string(REGEX REPLACE "\\.test\\.js$" "" test_name ${test_name})
  if(TEST e2e.${test_name})
    set_tests_properties(e2e.${test_name} PROPERTIES RESOURCE_LOCK "house_7433;house_port_7433")
    set_property(TEST e2e.${test_name} APPEND PROPERTY ENVIRONMENT "TOLVA_FAKE_HOUSE=$<TARGET_FILE:house_fake_server>")
  endif()
endforeach()
