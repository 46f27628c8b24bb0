# Drives the real program: it must be built first.
add_dependencies(${name} pelto-launcher)
target_compile_definitions(${name} PRIVATE
  PELTO_LAUNCHER_BINARY="$<TARGET_FILE:pelto-launcher>"
  PELTO_EMBEDDED_UI_DIR="${PELTO_EMBEDDED_UI_DIR}")
set_target_properties(${name} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-in-xvfb.sh)
