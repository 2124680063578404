# The fake mail provider (tests/fakes/fake_mail) serves HTTPS with cpp-httplib and makes its test
# authority and server certificates with OpenSSL at test time.
find_package(OpenSSL REQUIRED)
target_link_libraries(tolva_testsupport PUBLIC OpenSSL::SSL OpenSSL::Crypto)
