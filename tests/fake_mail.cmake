# The fake mail provider (tests/fakes/fake_mail) serves HTTPS with cpp-httplib and makes its test
# authority and server certificates with OpenSSL at test time.
find_package(OpenSSL REQUIRED)
target_link_libraries(tolva_testsupport PUBLIC OpenSSL::SSL OpenSSL::Crypto)

# The fake mail provider as a program for the browser tests (tests/fake_mail/server), with a control
# surface beside it.
add_executable(fake_mail_server ${CMAKE_SOURCE_DIR}/tests/fake_mail/server/fake_mail_server.cpp)
target_link_libraries(fake_mail_server PRIVATE tolva_testsupport)

# The test build of the free program: the same program, except that its Gmail state reaches the fake mail
# provider on loopback and keeps credentials in memory (tests/fake_mail/app). Built only with the tests;
# the shipped programs keep the provider's compiled endpoints and the desktop keyring.
add_executable(brask-tolva-free-loopback-mail ${CMAKE_SOURCE_DIR}/src/app/main.cpp
  ${CMAKE_SOURCE_DIR}/tests/fake_mail/app/loopback_gmail.cpp ${CMAKE_SOURCE_DIR}/tests/gmail/memory_keyring.cpp)
target_include_directories(brask-tolva-free-loopback-mail PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(brask-tolva-free-loopback-mail PRIVATE tolva_app)

# The same test build of the lite program, for the mail transfer's end-to-end test: the lite start must
# reach the provider with nothing.
add_executable(brask-tolva-lite-loopback-mail ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${CMAKE_SOURCE_DIR}/src/app/main_lite.cpp
  ${CMAKE_SOURCE_DIR}/tests/fake_mail/app/loopback_gmail.cpp ${CMAKE_SOURCE_DIR}/tests/gmail/memory_keyring.cpp)
target_include_directories(brask-tolva-lite-loopback-mail PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(brask-tolva-lite-loopback-mail PRIVATE tolva_app)
