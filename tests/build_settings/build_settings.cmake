# Checks of the build settings that follow the cloud's address (cmake/PeltoBuildDefaults.cmake),
# of the UI build's stamp and of what a build does with warnings: each configures the project afresh in a temporary folder of its own and reads what the cache,
# the backend's compile definitions and the UI build's environment got. Nothing is built, and
# nothing of this build folder is read.
foreach(case IN ITEMS follow_cloud empty_report_base given_as_derived earlier_folder ui_build_cut_short ui_inputs warnings)
  add_test(NAME build_settings_${case}
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DCASE=${case}
                   -P ${CMAKE_CURRENT_LIST_DIR}/configure_check.cmake)
  set_tests_properties(build_settings_${case} PROPERTIES TIMEOUT ${PELTO_TEST_TIMEOUT})
endforeach()
