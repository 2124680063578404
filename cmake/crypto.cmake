# base's SHA-256 comes from OpenSSL's libcrypto (the processor's SHA instructions where present); libcurl
# links it too, but base names it itself.
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(tolva_base PUBLIC PkgConfig::CRYPTO)
