# The app suite starts the built free and lite programs on a home reached through a link. A build that
# runs only some of its suites builds no program: the suites the ThreadSanitizer build picks (tests/tsan.cmake)
# start none, and one that did would have to be built here again.
if(NOT DEFINED TOLVA_SUITES_test_app)
  add_dependencies(test_app brask-tolva-free brask-tolva-lite)
endif()

# The quitting cases that change the House's record pair with the House at its fixed local address
# 127.0.0.1:7433 (the pairing command speaks to no other), so they are disabled in the program's shards and
# run here alone, as the other tests on that port do (tests/e2e.cmake): in a network namespace of their
# own, or taking turns on that port's locks.
set(tolva_app_house_port_filter --gtest_also_run_disabled_tests "--gtest_filter=QuittingAtTheLocalHouse.DISABLED_*")
if(TOLVA_OWN_LOOPBACK)
  add_test(NAME test_app.local_house COMMAND ${TOLVA_OWN_LOOPBACK} $<TARGET_FILE:test_app> ${tolva_app_house_port_filter})
else()
  find_program(TOLVA_APP_FLOCK flock REQUIRED)
  add_test(NAME test_app.local_house
           COMMAND ${TOLVA_APP_FLOCK} /tmp/tolva-house-port-7433.lock $<TARGET_FILE:test_app> ${tolva_app_house_port_filter})
  set_tests_properties(test_app.local_house PROPERTIES RESOURCE_LOCK house_port_7433)
endif()
set_tests_properties(test_app.local_house PROPERTIES TIMEOUT 600 COST 10)
