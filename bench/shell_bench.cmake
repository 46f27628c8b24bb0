# The shell's benchmark: the framework and the shell, GTK and WebKit for the bare window, and
# the benchmark page as an asset table of its own.
file(GLOB_RECURSE shell_bench_page CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell_bench_page/*)
pelto_embed_assets(pelto_bench_page FOLDER ${CMAKE_CURRENT_SOURCE_DIR}/shell_bench_page FUNCTION bench::page_assets
                   DEPENDS ${shell_bench_page})
target_link_libraries(${name} PRIVATE pelto_shell_program pelto_bench_page PkgConfig::GTK3 PkgConfig::WEBKIT)
