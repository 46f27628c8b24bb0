# Error reporting is a library of its own; the child program dies in the ways the tests report.
target_link_libraries(${name} PRIVATE pelto_error_monitoring)
add_executable(error_monitoring_panic_child ${dir}/panic_child.cpp)
target_link_libraries(error_monitoring_panic_child PRIVATE pelto_error_monitoring)
add_dependencies(${name} error_monitoring_panic_child)
target_compile_definitions(${name} PRIVATE PANIC_CHILD="$<TARGET_FILE:error_monitoring_panic_child>")
