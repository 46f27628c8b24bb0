# Checks of the layering machinery (cmake/PeltoLayers.cmake) itself.

# The include roots: a file built against the install engine that names a header of the local
# services does not compile. Built only by the test, never by the default build.
add_library(layers_wrong_include OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/wrong_include.cpp)
target_link_libraries(layers_wrong_include PRIVATE pelto_install)
add_test(NAME layers_wrong_include_fails
         COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target layers_wrong_include)
set_tests_properties(layers_wrong_include_fails PROPERTIES
  PASS_REGULAR_EXPRESSION "supervise\\.h: No such file or directory")

# The scan of includes found beside the including file: a file of a layer that names a header
# found beside it but outside the folders the layer may use, or climbs with "..", fails the scan.
set(scan ${CMAKE_CURRENT_LIST_DIR}/scan)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/layers-scan.cmake CONTENT
     "set(LAYER lower)\nset(FILES [==[${scan}/top.cpp;${scan}/upper/climbs.h]==])\nset(ALLOWED_TREES \"\")\n")
add_test(NAME layers_scan_refuses_higher_includes
         COMMAND ${CMAKE_COMMAND} -DSETTINGS=${CMAKE_CURRENT_BINARY_DIR}/layers-scan.cmake -P ${PELTO_LAYER_CHECK_SCRIPT})
set_tests_properties(layers_scan_refuses_higher_includes PROPERTIES
  PASS_REGULAR_EXPRESSION "top\\.cpp: #include \"upper/higher\\.h\" is a header of a layer above lower.*climbs\\.h: #include \"\\.\\./upper/higher\\.h\" climbs out")
