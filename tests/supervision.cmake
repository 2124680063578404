# Helper programs for the executable check: one small C program linked the ways a service program may
# and may not be (position-independent and loaded by the system loader, or static, fixed-address, with
# an executable stack, with a library search path). None carries the sanitizer runtime.
set(tolva_exec_helper_definitions)
function(tolva_exec_helper kind compile_option)
  set(target tolva-exec-helper-${kind})
  add_executable(${target} ${CMAKE_SOURCE_DIR}/tests/supervision/helpers/exec_helper.c)
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  target_compile_options(${target} PRIVATE ${compile_option})
  target_link_options(${target} PRIVATE ${ARGN})
  tolva_without_sanitizers(${target})
  string(TOUPPER "${kind}" upper)
  string(REPLACE "-" "_" upper "${upper}")
  set(tolva_exec_helper_definitions ${tolva_exec_helper_definitions}
    "TOLVA_EXEC_HELPER_${upper}=\"$<TARGET_FILE:${target}>\"" PARENT_SCOPE)
  if(TARGET test_supervision)
    add_dependencies(test_supervision ${target})
  endif()
endfunction()

tolva_exec_helper(pie -fPIE -pie)
tolva_exec_helper(static -fno-pie -static)
tolva_exec_helper(static-pie -fPIE -static-pie)
tolva_exec_helper(nopie -fno-pie -no-pie)
tolva_exec_helper(execstack -fPIE -pie -Wl,-z,execstack)
tolva_exec_helper(runpath -fPIE -pie -Wl,-rpath,/opt/tolva-test-libs -Wl,--enable-new-dtags)
tolva_exec_helper(rpath -fPIE -pie -Wl,-rpath,/opt/tolva-test-libs -Wl,--disable-new-dtags)

if(TARGET test_supervision)
  add_dependencies(test_supervision tolva-weather-service)
  target_compile_definitions(test_supervision PRIVATE ${tolva_exec_helper_definitions}
    TOLVA_WEATHER_SERVICE="$<TARGET_FILE:tolva-weather-service>")
endif()
