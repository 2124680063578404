# The fuzz targets (tests/fuzz) as part of the sanitizer test build: built with clang in <build>/fuzz as
# an external project, each run for a bounded time by one ctest entry.
find_program(TOLVA_FUZZ_CXX clang++-16)
find_program(TOLVA_FUZZ_CC clang-16)
option(TOLVA_FUZZ "build the fuzz targets and run each briefly under ctest" ${TOLVA_SANITIZE})
set(TOLVA_FUZZ_SECONDS 20 CACHE STRING "how long ctest runs each fuzz target")

if(TOLVA_FUZZ)
  if(NOT TOLVA_FUZZ_CXX OR NOT TOLVA_FUZZ_CC)
    message(FATAL_ERROR "the fuzz targets need clang-16 and libclang-rt-16-dev (scripts/setup installs them)")
  endif()
  include(ExternalProject)
  set(fuzz_launcher)
  if(CCACHE_PROGRAM)
    set(fuzz_launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
  endif()
  ExternalProject_Add(tolva_fuzz
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TOLVA_FUZZ_CXX} -DCMAKE_C_COMPILER=${TOLVA_FUZZ_CC} ${fuzz_launcher}
               -DTOLVA_VERSION=${PROJECT_VERSION}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)

  file(GLOB fuzz_targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/targets/*_fuzz.cpp)
  foreach(source ${fuzz_targets})
    get_filename_component(name ${source} NAME_WE)
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run_target.sh ${CMAKE_BINARY_DIR}/fuzz/${name}
              ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name} ${TOLVA_FUZZ_SECONDS})
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 COST 20 LABELS fuzz)
  endforeach()
endif()
