target_link_libraries(${name} PRIVATE pelto_framework)
