include(${CMAKE_CURRENT_SOURCE_DIR}/framework/fixture.cmake)
