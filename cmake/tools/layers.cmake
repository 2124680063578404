# tolva_library(name folder [DEPENDS library...] [LINKS target...]): one static library from every .cpp in
# the folder (main*.cpp excluded: they belong to the programs), linked with the project libraries it
# declares (DEPENDS) and the outside libraries it uses (LINKS): its whole link list in one place. Before the
# library compiles, check_layers.cmake compares every `#include "x/..."` of the folder with the folders
# of those libraries and fails the build on any other, so a lower library cannot reach a higher one.
set(TOLVA_LAYER_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
function(tolva_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS;LINKS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main[^/]*\\.cpp$")
  add_library(${name} STATIC ${sources})
  # Compiled as unity files of up to eight sources each: headers (the JSON library above all) are parsed
  # and their templates instantiated once per batch instead of once per file. A file that cannot share a
  # unity file carries SKIP_UNITY_BUILD_INCLUSION (see the list above the libraries).
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${TOLVA_GENERATED_DIR})
  target_compile_definitions(${name} PUBLIC TOLVA_VERSION="${PROJECT_VERSION}")
  set_target_properties(${name} PROPERTIES TOLVA_DIR ${dir})
  set(allowed ${dir})
  foreach(dep ${arg_DEPENDS})
    get_target_property(dep_dir ${dep} TOLVA_DIR)
    if(NOT dep_dir)
      message(FATAL_ERROR "${name}: ${dep} is not a library of this project defined before it")
    endif()
    list(APPEND allowed ${dep_dir})
  endforeach()
  target_link_libraries(${name} PUBLIC ${arg_DEPENDS} ${arg_LINKS})

  file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.hpp)
  string(REPLACE ";" "|" allowed "${allowed}")
  set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=${name} -DDIR=${CMAKE_SOURCE_DIR}/${dir} "-DALLOWED=${allowed}"
            -DSTAMP=${stamp} -P ${TOLVA_LAYER_CHECK}
    DEPENDS ${checked} ${TOLVA_LAYER_CHECK}
    COMMENT "Checking the includes of ${name}" VERBATIM)
  add_custom_target(${name}_layers DEPENDS ${stamp})
  add_dependencies(${name} ${name}_layers)
endfunction()

