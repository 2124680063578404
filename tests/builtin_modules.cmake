# The built-in modules: the GoogleTest suite verifies the laid-out catalogue folder through the real
# registry and module host; the node:test suite runs the payloads' pure page functions, against the
# sources and against the data generated into the catalogue folder.
if(TARGET test_builtin_modules)
  add_dependencies(test_builtin_modules tolva_builtin_modules)
  target_compile_definitions(test_builtin_modules PRIVATE
    TOLVA_BUILTIN_MODULES_DIR="${TOLVA_BUILTIN_MODULES_DIR}")
endif()

find_program(TOLVA_NODE node REQUIRED)
file(GLOB tolva_web_module_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/web_modules/*.test.js)
if(tolva_web_module_tests)
  add_test(NAME web_modules COMMAND ${TOLVA_NODE} --test ${tolva_web_module_tests})
  set_tests_properties(web_modules PROPERTIES
    ENVIRONMENT "TOLVA_BUILTIN_MODULES_DIR=${TOLVA_BUILTIN_MODULES_DIR};TOLVA_WEB_MODULES_DIR=${CMAKE_SOURCE_DIR}/web/modules;TZ=UTC"
    TIMEOUT 120)
endif()
