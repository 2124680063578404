# The window smoke test's probe: a test-only program that runs the application in its GTK window and
# drives it through public GTK and WebKit calls (the shipped program has no probe).

add_executable(tolva-window-probe ${CMAKE_SOURCE_DIR}/tests/shell/window_probe/window_probe.cpp)
target_link_libraries(tolva-window-probe PRIVATE tolva_app)
tolva_fixed_address(tolva-window-probe)
# It finds the resource folder beside itself, as the program does.
add_dependencies(tolva-window-probe brask-tolva-free)
set_property(TEST e2e.window-smoke APPEND PROPERTY ENVIRONMENT "TOLVA_WINDOW_PROBE_APP=$<TARGET_FILE:tolva-window-probe>")
