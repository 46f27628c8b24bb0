target_link_libraries(${name} PRIVATE pelto_shell_program)
