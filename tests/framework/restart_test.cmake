include(${CMAKE_CURRENT_SOURCE_DIR}/framework/fixture.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/support/gui/window_test.cmake)
