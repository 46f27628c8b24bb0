# The framework tests' pages, embedded as an asset table of their own.
if(NOT TARGET pelto_framework_fixture)
  file(GLOB_RECURSE framework_fixture_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/framework/fixture-dist/*)
  pelto_embed_assets(pelto_framework_fixture
    FOLDER ${CMAKE_CURRENT_SOURCE_DIR}/framework/fixture-dist
    FUNCTION framework_test::fixture_assets
    DEPENDS ${framework_fixture_files})
endif()
target_link_libraries(${name} PRIVATE pelto_framework pelto_framework_fixture)
target_compile_definitions(${name} PRIVATE
  PELTO_FRAMEWORK_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/framework/fixture-dist")
