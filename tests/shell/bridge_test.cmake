include(${CMAKE_CURRENT_SOURCE_DIR}/framework/fixture.cmake)
target_link_libraries(${name} PRIVATE pelto_shell)
set_target_properties(${name} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-in-xvfb.sh)
