# The fake mail provider as a program for the browser tests (tests/fake_mail/server), with a control
# surface beside it.
add_executable(fake_mail_server ${CMAKE_SOURCE_DIR}/tests/fake_mail/server/fake_mail_server.cpp)
target_link_libraries(fake_mail_server PRIVATE tolva_testsupport)

# The test build of the free program: the same program, except that its Gmail state reaches the fake mail
# provider on loopback and keeps credentials in memory (tests/fake_mail/app). Built only with the tests;
# the shipped programs keep the provider's compiled endpoints and the desktop keyring. Both test builds
# also take a file-system seam stop and call log from their environment (seam_control.cpp) for the crash
# sweep (tests/crash_sweep.cmake).
add_executable(brask-tolva-free-loopback-mail ${CMAKE_SOURCE_DIR}/src/app/main.cpp
  ${CMAKE_SOURCE_DIR}/tests/fake_mail/app/loopback_gmail.cpp ${CMAKE_SOURCE_DIR}/tests/gmail/memory_keyring.cpp
  ${CMAKE_SOURCE_DIR}/tests/fake_mail/app/seam_control.cpp)
target_include_directories(brask-tolva-free-loopback-mail PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(brask-tolva-free-loopback-mail PRIVATE tolva_app)
tolva_test_unity(brask-tolva-free-loopback-mail)

# The same test build of the lite program, for the mail transfer's end-to-end test: the lite start must
# reach the provider with nothing.
add_executable(brask-tolva-lite-loopback-mail ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${CMAKE_SOURCE_DIR}/src/app/main_lite.cpp
  ${CMAKE_SOURCE_DIR}/tests/fake_mail/app/loopback_gmail.cpp ${CMAKE_SOURCE_DIR}/tests/gmail/memory_keyring.cpp
  ${CMAKE_SOURCE_DIR}/tests/fake_mail/app/seam_control.cpp)
target_include_directories(brask-tolva-lite-loopback-mail PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(brask-tolva-lite-loopback-mail PRIVATE tolva_app)
tolva_test_unity(brask-tolva-lite-loopback-mail)

# The whole-program crash sweep (tests/fake_mail/sweep): kills the two test builds above at file-system
# calls of their starts, of pairing with the fake House and of the stores' saves, and starts them again.
# It serves the fake House at the local House address 127.0.0.1:7433, so it runs as the other tests on
# that port do (tests/e2e.cmake): in a network namespace of its own, or taking turns on their locks.
add_executable(crash_sweep ${CMAKE_SOURCE_DIR}/tests/fake_mail/sweep/crash_sweep.cpp
  ${CMAKE_SOURCE_DIR}/tests/mail_transfer/lite_mail_home.cpp ${CMAKE_SOURCE_DIR}/tests/mail_transfer/free_channel.cpp)
target_link_libraries(crash_sweep PRIVATE tolva_testsupport GTest::gtest_main)
tolva_test_unity(crash_sweep)
add_dependencies(crash_sweep brask-tolva-free-loopback-mail brask-tolva-lite-loopback-mail)
tolva_fixed_address(fake_mail_server brask-tolva-free-loopback-mail brask-tolva-lite-loopback-mail crash_sweep)
# Its phases are tests of their own, so they can run side by side; each is started through the runner
# that gives it the port (the target's CROSSCOMPILING_EMULATOR is what gtest_discover_tests puts before
# the program, at discovery and in every test).
if(TOLVA_OWN_LOOPBACK)
  set_target_properties(crash_sweep PROPERTIES CROSSCOMPILING_EMULATOR ${TOLVA_OWN_LOOPBACK})
  gtest_discover_tests(crash_sweep TEST_PREFIX crash_sweep. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1800 COST 60)
else()
  find_program(TOLVA_SWEEP_FLOCK flock REQUIRED)
  set_target_properties(crash_sweep PROPERTIES
    CROSSCOMPILING_EMULATOR "${TOLVA_SWEEP_FLOCK};/tmp/tolva-house-port-7433.lock")
  gtest_discover_tests(crash_sweep TEST_PREFIX crash_sweep. DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 1800 COST 60 RESOURCE_LOCK house_port_7433)
endif()
