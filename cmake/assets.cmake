# Packs the page into the program: a small generator compresses every file with Brotli and writes the
# asset table (generated/web_assets.cpp) that the shell's scheme handler and the browser bridge serve. It
# also links the shell with the loopback HTTP server library of the browser bridge.
#
# The page's modules/ are the built-in modules as the build lays them out (catalogue, manifests with
# their digests, generated data and the weather service program), not their sources under web/modules:
# the page loads payloads with the digests of the built manifests, so both must come from one folder.
# web/ without its modules/ and the built folder are therefore staged together under
# <build>/web-assets, the page's runs of scripts are joined there (src/shell/tools/page_bundle.js: the
# served index.html names the joined scripts) and the stage is packed.
#
# The same file runs in script mode (cmake -P) to build the stage at build time.

if(CMAKE_SCRIPT_MODE_FILE)
  # Inputs: WEB (the page's sources), MODULES (the built-in modules folder), DEST (the stage).
  file(REMOVE_RECURSE "${DEST}")
  file(MAKE_DIRECTORY "${DEST}")
  file(GLOB_RECURSE page_files RELATIVE "${WEB}" "${WEB}/*")
  foreach(relative IN LISTS page_files)
    if(relative MATCHES "^modules/" OR relative MATCHES "(^|/)node_modules/")
      continue()
    endif()
    get_filename_component(folder "${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${DEST}/${folder}")
    file(COPY_FILE "${WEB}/${relative}" "${DEST}/${relative}")
  endforeach()
  if(NOT EXISTS "${MODULES}/registry.json")
    message(FATAL_ERROR "web assets: the built-in modules folder ${MODULES} holds no registry.json")
  endif()
  file(GLOB_RECURSE module_files RELATIVE "${MODULES}" "${MODULES}/*")
  foreach(relative IN LISTS module_files)
    get_filename_component(folder "${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${DEST}/modules/${folder}")
    file(COPY_FILE "${MODULES}/${relative}" "${DEST}/modules/${relative}")
  endforeach()
  return()
endif()

pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tolva_shell PUBLIC PkgConfig::CPPHTTPLIB)

add_executable(tolva_asset_pack ${CMAKE_SOURCE_DIR}/src/shell/tools/asset_pack.cc)
target_link_libraries(tolva_asset_pack PRIVATE PkgConfig::BROTLI)
# The generator runs at build time; sanitizer reports from it would only slow the build down.
target_compile_options(tolva_asset_pack PRIVATE -fno-sanitize=all)
target_link_options(tolva_asset_pack PRIVATE -fno-sanitize=all)

# The built-in modules are defined by a build file included after this one; the packing step is wired
# once every build file has been read.
function(tolva_pack_web_assets)
  if(NOT TARGET tolva_builtin_modules OR NOT DEFINED TOLVA_BUILTIN_MODULES_DIR OR
     NOT DEFINED TOLVA_BUILTIN_MODULES_STAMP)
    message(FATAL_ERROR "web assets: the built-in modules (target tolva_builtin_modules) are not defined")
  endif()
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
  list(FILTER page_sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/web/modules/")
  set(stage ${CMAKE_BINARY_DIR}/web-assets)
  set(assets_cpp ${TOLVA_GENERATED_DIR}/web_assets.cpp)
  add_custom_command(
    OUTPUT ${assets_cpp}
    COMMAND ${CMAKE_COMMAND}
      -DWEB=${CMAKE_SOURCE_DIR}/web
      -DMODULES=${TOLVA_BUILTIN_MODULES_DIR}
      -DDEST=${stage}
      -P ${CMAKE_SOURCE_DIR}/cmake/assets.cmake
    COMMAND ${TOLVA_NODE} ${CMAKE_SOURCE_DIR}/src/shell/tools/page_bundle.js ${stage}
    COMMAND tolva_asset_pack ${stage} ${assets_cpp}
    DEPENDS tolva_asset_pack tolva_builtin_modules ${TOLVA_BUILTIN_MODULES_STAMP} ${page_sources}
      ${CMAKE_SOURCE_DIR}/cmake/assets.cmake ${CMAKE_SOURCE_DIR}/src/shell/tools/page_bundle.js
    COMMENT "Packing web assets with the built-in modules"
    VERBATIM)
  target_sources(tolva_shell PRIVATE ${assets_cpp})
  # Compressed bytes may spell "??!" and the like; C++23 has no trigraphs, so the warning says nothing.
  set_source_files_properties(${assets_cpp} TARGET_DIRECTORY tolva_shell PROPERTIES COMPILE_OPTIONS -Wno-trigraphs)
endfunction()
cmake_language(DEFER CALL tolva_pack_web_assets)
