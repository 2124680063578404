# The weather module's service program, a separate executable (the module build places it into the
# weather module's folder as service/tolva-weather-service), and its logic as a library for the tests.

# Takes the sanitizer options that the build adds everywhere off one target. Programs that run under the
# module supervision (traced, unable to create processes) must not carry a runtime that needs threads
# and ptrace of its own at exit.
function(tolva_without_sanitizers target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize|^-fno-sanitize-recover|^-fno-omit-frame-pointer$")
      set_property(TARGET ${target} PROPERTY ${property} ${options})
    endif()
  endforeach()
endfunction()

file(GLOB tolva_weather_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/services/weather/*.cpp)
list(FILTER tolva_weather_sources EXCLUDE REGEX "/main\\.cpp$")

# The logic, built like the rest of the tree (sanitized in a sanitizer build) so tests call it directly.
add_library(tolva_weather STATIC ${tolva_weather_sources})
target_include_directories(tolva_weather PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tolva_weather PUBLIC tolva_base PkgConfig::CURL)

# The program's sources: the service and the parts of base it links in (the shipped and test builds alike).
# All but the forecast client read no build definition, so both programs link one compiled copy of them.
set(tolva_weather_program_sources
  ${CMAKE_SOURCE_DIR}/services/weather/main.cpp
  ${tolva_weather_sources}
  ${CMAKE_SOURCE_DIR}/src/base/atomic_publish.cpp
  ${CMAKE_SOURCE_DIR}/src/base/clock.cpp
  ${CMAKE_SOURCE_DIR}/src/base/dir_chain.cpp
  ${CMAKE_SOURCE_DIR}/src/base/json.cpp
  ${CMAKE_SOURCE_DIR}/src/base/fs_seam.cpp
  ${CMAKE_SOURCE_DIR}/src/base/private_fs.cpp
  ${CMAKE_SOURCE_DIR}/src/base/utf8.cpp
  ${CMAKE_SOURCE_DIR}/src/base/write_gate.cpp)
set(tolva_weather_program_defined ${tolva_weather_program_sources})
list(FILTER tolva_weather_program_defined INCLUDE REGEX "/forecast_client\\.cpp$")
list(REMOVE_ITEM tolva_weather_program_sources ${tolva_weather_program_defined})

# Compiled as the programs are: position-independent, never with the sanitizer runtime.
function(tolva_weather_compile_like_program target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json PkgConfig::CURL)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fPIE)
  tolva_without_sanitizers(${target})
endfunction()
add_library(tolva_weather_program_objects OBJECT ${tolva_weather_program_sources})
tolva_weather_compile_like_program(tolva_weather_program_objects)

# tolva_weather_program(target [STRIPPED] [DEFINITIONS definition...]): the program, a position-independent
# executable loaded by the system loader, with the C++ runtime, the JSON core and the private-file
# primitives linked in, libcurl and the C library from the system, no search path of its own, a
# non-executable stack, and never the sanitizer runtime. STRIPPED leaves out the symbol table.
function(tolva_weather_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STRIPPED" "" "DEFINITIONS")
  add_executable(${target} ${tolva_weather_program_defined} $<TARGET_OBJECTS:tolva_weather_program_objects>)
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  tolva_weather_compile_like_program(${target})
  set_target_properties(${target} PROPERTIES
    SKIP_BUILD_RPATH ON
    INSTALL_RPATH "")
  set(strip)
  if(arg_STRIPPED)
    set(strip -Wl,--strip-all)
  endif()
  target_link_options(${target} PRIVATE
    -pie -static-libstdc++ -static-libgcc -Wl,-z,noexecstack -Wl,-z,relro -Wl,-z,now ${strip})
  tolva_without_sanitizers(${target})
endfunction()

# The shipped program carries no symbol table: the host hashes every byte of it at each module list.
tolva_weather_program(tolva-weather-service STRIPPED)

# The test build of the program: the same program, except that its forecast comes from a loopback server
# whose port the test writes into the module folder. Tests never reach the network; the shipped program
# keeps its fixed HTTPS endpoint. It keeps its symbols.
if(TOLVA_BUILD_TESTS)
  tolva_weather_program(tolva-weather-service-test DEFINITIONS TOLVA_WEATHER_TEST_BUILD)
endif()
