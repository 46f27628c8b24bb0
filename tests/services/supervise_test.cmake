# The program whose image another thread keeps replacing (exec_from_thread.cpp), which a test of
# how supervision reads a process starts.
add_executable(pelto_exec_from_thread ${CMAKE_CURRENT_LIST_DIR}/exec_from_thread.cpp)
target_link_libraries(pelto_exec_from_thread PRIVATE Threads::Threads)
add_dependencies(${name} pelto_exec_from_thread)
target_compile_definitions(${name} PRIVATE PELTO_EXEC_FROM_THREAD="$<TARGET_FILE:pelto_exec_from_thread>")
