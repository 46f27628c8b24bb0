# Error reporting is a library of its own.
target_link_libraries(${name} PRIVATE pelto_error_monitoring)
