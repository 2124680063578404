# The fake House (tests/fakes/fake_house) serves HTTP with cpp-httplib; link it to the test support
# library unless another part of the build already brought it in.
if(NOT TARGET PkgConfig::CPPHTTPLIB)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(tolva_testsupport PUBLIC PkgConfig::CPPHTTPLIB)
