# Drives the real program: it must be built first. WebDriver attaches only to a test build's
# program; a build without the test switches cannot run these tests and shows them disabled.
if(TARGET pelto-launcher-release-switches)
  add_dependencies(${name} pelto-launcher pelto-launcher-release-switches)
  target_compile_definitions(${name} PRIVATE
    PELTO_LAUNCHER_BINARY="$<TARGET_FILE:pelto-launcher>"
    PELTO_LAUNCHER_RELEASE_SWITCHES_BINARY="$<TARGET_FILE:pelto-launcher-release-switches>"
    PELTO_EMBEDDED_UI_DIR="${PELTO_EMBEDDED_UI_DIR}")
else()
  target_compile_definitions(${name} PRIVATE PELTO_LAUNCHER_BINARY="" PELTO_LAUNCHER_RELEASE_SWITCHES_BINARY=""
                                             PELTO_EMBEDDED_UI_DIR="${PELTO_EMBEDDED_UI_DIR}")
  set_tests_properties(${name} PROPERTIES DISABLED TRUE)
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/support/gui/window_test.cmake)
