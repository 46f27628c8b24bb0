include(${CMAKE_CURRENT_SOURCE_DIR}/framework/fixture.cmake)
target_link_libraries(${name} PRIVATE pelto_shell_program)
include(${CMAKE_CURRENT_SOURCE_DIR}/support/gui/window_test.cmake)
