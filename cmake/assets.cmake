# Packs web/ into the program: a small generator compresses every file with Brotli and writes the asset
# table (generated/web_assets.cpp) that the shell's scheme handler and the browser bridge serve. It also
# links the shell with the loopback HTTP server library of the browser bridge.

pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tolva_shell PUBLIC PkgConfig::CPPHTTPLIB)

add_executable(tolva_asset_pack ${CMAKE_SOURCE_DIR}/shell/tools/asset_pack.cc)
target_link_libraries(tolva_asset_pack PRIVATE PkgConfig::BROTLI)
# The generator runs at build time; sanitizer reports from it would only slow the build down.
target_compile_options(tolva_asset_pack PRIVATE -fno-sanitize=all)
target_link_options(tolva_asset_pack PRIVATE -fno-sanitize=all)

file(GLOB_RECURSE tolva_web_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
set(tolva_web_assets_cpp ${TOLVA_GENERATED_DIR}/web_assets.cpp)
add_custom_command(
  OUTPUT ${tolva_web_assets_cpp}
  COMMAND tolva_asset_pack ${CMAKE_SOURCE_DIR}/web ${tolva_web_assets_cpp}
  DEPENDS tolva_asset_pack ${tolva_web_files}
  COMMENT "Packing web assets"
  VERBATIM)
target_sources(tolva_shell PRIVATE ${tolva_web_assets_cpp})
