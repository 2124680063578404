# Module service tests: a small service program with scripted behaviours (built like a real service
# program: position-independent, loaded by the system loader, without the sanitizer runtime) and the weather
# service in its test build. The test program runs itself as an unprivileged user when started as root.
if(TARGET test_module_services)
  add_executable(tolva-test-service ${CMAKE_SOURCE_DIR}/tests/module_services/helpers/test_service.c)
  set_target_properties(tolva-test-service PROPERTIES SKIP_BUILD_RPATH ON)
  target_compile_options(tolva-test-service PRIVATE -fPIE)
  target_link_options(tolva-test-service PRIVATE -pie -Wl,-z,noexecstack)
  tolva_without_sanitizers(tolva-test-service)
  add_dependencies(test_module_services tolva-test-service tolva-weather-service)
  target_compile_definitions(test_module_services PRIVATE
    TOLVA_TEST_SERVICE="$<TARGET_FILE:tolva-test-service>")
endif()
if(TARGET test_module_services)
  target_compile_definitions(test_module_services PRIVATE
    TOLVA_WEATHER_SERVICE="$<TARGET_FILE:tolva-weather-service>")
endif()
if(TARGET test_module_services)
  add_dependencies(test_module_services tolva-weather-service-test)
  target_compile_definitions(test_module_services PRIVATE
    TOLVA_WEATHER_SERVICE_TEST="$<TARGET_FILE:tolva-weather-service-test>")
endif()
# The program restart tests start the program's setup over a copy of the build's built-in modules.
if(TARGET test_module_services)
  add_dependencies(test_module_services tolva_builtin_modules)
  target_compile_definitions(test_module_services PRIVATE
    TOLVA_BUILTIN_MODULES_DIR="${TOLVA_BUILTIN_MODULES_DIR}")
endif()
