# Runs the real program: it must be built first.
add_dependencies(${name} pelto-launcher)
target_compile_definitions(${name} PRIVATE PELTO_LAUNCHER_BINARY="$<TARGET_FILE:pelto-launcher>")
include(${CMAKE_CURRENT_SOURCE_DIR}/support/gui/window_test.cmake)
