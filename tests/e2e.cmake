# Browser tests (Playwright driving Debian's chromium through the browser bridge) and the native window
# smoke test under Xvfb: every tests/e2e/*.test.js is one ctest, e2e.<file name>, run by node against the
# built app. Shared helpers live in tests/e2e/support.
#
# The tests listed in tolva_house_port_tests use the House's fixed loopback address 127.0.0.1:7433 (the
# fake House program of tests/house_commands.cmake, given in TOLVA_FAKE_HOUSE); those listed in
# tolva_bridge_port_tests start the bridge without a port, on its default address 127.0.0.1:17433. Each
# runs in a network namespace of its own (TOLVA_OWN_LOOPBACK, set in CMakeLists.txt) where the machine
# allows it. Otherwise the tests of one port take turns: a resource lock within the run, and a
# machine-wide file lock so that test runs of two checkouts at the same time never meet on the port.

find_program(TOLVA_NODE node REQUIRED)
find_program(TOLVA_FLOCK flock REQUIRED)
set(tolva_house_port_lock /tmp/tolva-house-port-7433.lock)
set(tolva_house_port_tests approval_handover dialog_keyboard everyday_use family_jobs first_use house_commands
  keyboard_focus life_profile module_pages module_restart onboarding owner_view paired_restart pairing_view page_languages page_realm page_walk
  page_words reading_keys reading_place reading_sheets realm_lines routing_turns silent_house window_engine world_clocks)
set(tolva_bridge_port_lock /tmp/tolva-bridge-port-17433.lock)
set(tolva_bridge_port_tests bridge_address bridge_new_key)
set(tolva_e2e_dir ${CMAKE_SOURCE_DIR}/tests/e2e)
file(GLOB tolva_e2e_tests CONFIGURE_DEPENDS ${tolva_e2e_dir}/*.test.js)
foreach(test_file ${tolva_e2e_tests})
  get_filename_component(test_name ${test_file} NAME)
  string(REGEX REPLACE "\\.test\\.js$" "" test_name ${test_name})
  set(runner)
  set(port_lock)
  if(test_name IN_LIST tolva_house_port_tests)
    set(port_lock house_port_7433 ${tolva_house_port_lock})
  elseif(test_name IN_LIST tolva_bridge_port_tests)
    set(port_lock bridge_port_17433 ${tolva_bridge_port_lock})
  endif()
  if(port_lock AND TOLVA_OWN_LOOPBACK)
    set(runner ${TOLVA_OWN_LOOPBACK})
  elseif(port_lock)
    list(GET port_lock 1 lock_file)
    set(runner ${TOLVA_FLOCK} ${lock_file})
  endif()
  add_test(NAME e2e.${test_name} COMMAND ${runner} ${TOLVA_NODE} --test --test-reporter=spec ${test_file}
           WORKING_DIRECTORY ${tolva_e2e_dir})
  # A budget per case, not one for the whole file: a file of many cases on a busy machine is not a hang.
  file(STRINGS ${test_file} tolva_e2e_cases REGEX "^test\\(")
  # The budget follows the file's cases: a case added or taken away sets it again at the next build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test_file})
  list(LENGTH tolva_e2e_cases tolva_e2e_case_count)
  math(EXPR tolva_e2e_budget "240 + 120 * ${tolva_e2e_case_count}")
  # A browser test keeps more than one core busy (node, the browser's processes, the app and its fake peers),
  # so it takes two of ctest's -j slots: eight of them side by side on eight cores ran slower than four and
  # spent a quarter more CPU time on the same checks.
  set_tests_properties(e2e.${test_name} PROPERTIES
    TIMEOUT ${tolva_e2e_budget} COST 60 PROCESSORS 2
    ENVIRONMENT "TOLVA_APP=$<TARGET_FILE:brask-tolva-free>;TOLVA_LITE_APP=$<TARGET_FILE:brask-tolva-lite>;TOLVA_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output/e2e;TOLVA_GAZETTEER=${TOLVA_PLACES_DIR}/gazetteer-core.js")
  # The walk through every screen in five languages at two sizes takes longer than one view's test.
  if(test_name STREQUAL "page_words")
    set_tests_properties(e2e.${test_name} PROPERTIES TIMEOUT 1200)
  endif()
  # The walks through where the owner reads, in both engines, take several times any other browser test:
  # started first, they do not end the run alone.
  if(test_name STREQUAL "owner_view" OR test_name STREQUAL "reading_place")
    set_tests_properties(e2e.${test_name} PROPERTIES COST 600)
  endif()
  if(TARGET tolva-weather-service-test)
    set_property(TEST e2e.${test_name} APPEND PROPERTY
      ENVIRONMENT "TOLVA_WEATHER_SERVICE_TEST=$<TARGET_FILE:tolva-weather-service-test>")
  endif()
  # The mail window's tests run the test build that reaches the fake mail provider (tests/fake_mail.cmake).
  set_property(TEST e2e.${test_name} APPEND PROPERTY ENVIRONMENT
    "TOLVA_LOOPBACK_MAIL_APP=$<TARGET_FILE:brask-tolva-free-loopback-mail>;TOLVA_FAKE_MAIL=$<TARGET_FILE:fake_mail_server>")
  if(port_lock AND NOT TOLVA_OWN_LOOPBACK)
    list(GET port_lock 0 resource)
    set_tests_properties(e2e.${test_name} PROPERTIES RESOURCE_LOCK ${resource})
  endif()
  if(test_name IN_LIST tolva_house_port_tests)
    set_property(TEST e2e.${test_name} APPEND PROPERTY
      ENVIRONMENT "TOLVA_FAKE_HOUSE=$<TARGET_FILE:house_fake_server>")
  endif()
endforeach()
foreach(test_name ${tolva_house_port_tests} ${tolva_bridge_port_tests})
  if(NOT EXISTS ${tolva_e2e_dir}/${test_name}.test.js)
    message(FATAL_ERROR "tests/e2e.cmake: the port test ${test_name}.test.js does not exist")
  endif()
endforeach()
