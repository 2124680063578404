# The asset tool (src/shell/tools/asset_pack.cc) packs folders of files into the libraries:
#
# - the page, Brotli-compressed, as the asset table (generated/web_assets.cpp) that the shell's scheme
#   handler and the browser bridge serve. The page's modules/ are the built-in modules as the build lays
#   them out (catalogue, manifests with their digests, generated data and the weather service program),
#   not their sources under web/modules: the page loads payloads with the digests of the built manifests,
#   so both must come from one folder. web/ without its modules/ and the built folder are therefore staged
#   together under <build>/web-assets (cmake/tools/stage_web_assets.cmake), the page's runs of scripts are
#   joined there (src/shell/tools/page_bundle.js: the served index.html names the joined scripts) and the
#   stage is packed;
# - the routing schema documents (src/house_client/routing_schemas/*.json), byte for byte, into the House
#   client (generated/routing_schema_files.cpp).
#
# Read after cmake/builtin_modules.cmake, whose folder the page carries.

add_executable(tolva_asset_pack ${CMAKE_SOURCE_DIR}/src/shell/tools/asset_pack.cc)
target_link_libraries(tolva_asset_pack PRIVATE PkgConfig::BROTLI)
# The generator runs at build time; sanitizer reports from it would only slow the build down.
target_compile_options(tolva_asset_pack PRIVATE -fno-sanitize=all)
target_link_options(tolva_asset_pack PRIVATE -fno-sanitize=all)

if(NOT TARGET tolva_builtin_modules OR NOT DEFINED TOLVA_BUILTIN_MODULES_DIR OR
   NOT DEFINED TOLVA_BUILTIN_MODULES_STAMP)
  message(FATAL_ERROR "web assets: the built-in modules (target tolva_builtin_modules) are not defined")
endif()
file(GLOB_RECURSE tolva_page_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
list(FILTER tolva_page_sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/web/modules/")
set(tolva_web_stage ${CMAKE_BINARY_DIR}/web-assets)
set(tolva_web_assets_cpp ${TOLVA_GENERATED_DIR}/web_assets.cpp)
add_custom_command(
  OUTPUT ${tolva_web_assets_cpp}
  COMMAND ${CMAKE_COMMAND}
    -DWEB=${CMAKE_SOURCE_DIR}/web
    -DMODULES=${TOLVA_BUILTIN_MODULES_DIR}
    -DDEST=${tolva_web_stage}
    -P ${CMAKE_SOURCE_DIR}/cmake/tools/stage_web_assets.cmake
  COMMAND ${TOLVA_NODE} ${CMAKE_SOURCE_DIR}/src/shell/tools/page_bundle.js ${tolva_web_stage}
  COMMAND tolva_asset_pack ${tolva_web_stage} ${tolva_web_assets_cpp}
  DEPENDS tolva_asset_pack tolva_builtin_modules ${TOLVA_BUILTIN_MODULES_STAMP} ${tolva_page_sources}
    ${CMAKE_SOURCE_DIR}/cmake/tools/stage_web_assets.cmake ${CMAKE_SOURCE_DIR}/src/shell/tools/page_bundle.js
  COMMENT "Packing web assets with the built-in modules"
  VERBATIM)
target_sources(tolva_shell PRIVATE ${tolva_web_assets_cpp})
# Compressed bytes may spell "??!" and the like; C++23 has no trigraphs, so the warning says nothing.
set_source_files_properties(${tolva_web_assets_cpp} PROPERTIES COMPILE_OPTIONS -Wno-trigraphs)

set(tolva_routing_schemas_dir ${CMAKE_SOURCE_DIR}/src/house_client/routing_schemas)
set(tolva_routing_schemas_cpp ${TOLVA_GENERATED_DIR}/routing_schema_files.cpp)
file(GLOB tolva_routing_schemas CONFIGURE_DEPENDS ${tolva_routing_schemas_dir}/*)
add_custom_command(
  OUTPUT ${tolva_routing_schemas_cpp}
  COMMAND tolva_asset_pack --plain tolva::house::packed_routing_schema ${tolva_routing_schemas_dir}
    ${tolva_routing_schemas_cpp}
  DEPENDS tolva_asset_pack ${tolva_routing_schemas}
  COMMENT "Packing the routing schema documents"
  VERBATIM)
target_sources(tolva_house_client PRIVATE ${tolva_routing_schemas_cpp})
