# The fake House program for the browser tests that drive the House commands: the fake House of
# tests/fakes served at the local House address 127.0.0.1:7433, with a control surface beside it. The
# tests that use it are registered by tests/e2e.cmake (its list of House port tests).

add_executable(house_fake_server ${CMAKE_SOURCE_DIR}/tests/house_commands/server/fake_house_server.cpp)
target_link_libraries(house_fake_server PRIVATE tolva_testsupport)
tolva_fixed_address(house_fake_server)
