include(${CMAKE_CURRENT_SOURCE_DIR}/framework/fixture.cmake)
# A real window: Xvfb and a session bus of the test's own.
set_target_properties(${name} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-in-xvfb.sh)
