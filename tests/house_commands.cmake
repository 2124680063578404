# The House commands through the browser bridge: the real app against the fake House at the local House
# address 127.0.0.1:7433, served by a small program that runs the fake House of tests/fakes on that port
# with a control surface beside it. Every test using the port shares one resource lock.

add_executable(house_fake_server ${CMAKE_SOURCE_DIR}/tests/house_commands/server/fake_house_server.cpp)
target_link_libraries(house_fake_server PRIVATE tolva_testsupport)

find_program(TOLVA_NODE node REQUIRED)
function(tolva_house_e2e name file)
  add_test(NAME e2e.${name}
           COMMAND ${TOLVA_NODE} --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/e2e/${file}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e.${name} PROPERTIES
    TIMEOUT 300
    RESOURCE_LOCK "house_port_7433;house_7433"
    ENVIRONMENT "TOLVA_APP=$<TARGET_FILE:brask-tolva-free>;TOLVA_FAKE_HOUSE=$<TARGET_FILE:house_fake_server>;TOLVA_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output/e2e")
endfunction()

tolva_house_e2e(house_commands house_commands.e2e.js)
# The approval hand-over, with stub approval programs beside a link to the app.
tolva_house_e2e(approval_handover approval_handover.e2e.js)
