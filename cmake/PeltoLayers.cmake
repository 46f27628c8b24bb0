# The backend is built as a stack of static libraries, one per layer, each linking only the
# layers below it:
#
#   pelto_util  <-  pelto_signature  <-  pelto_install  <-  pelto_services  <-  pelto_commands  <-  (shell)
#
# A layer sees only its own headers and those of the layers below. Each layer gets an include
# root of its own in the build folder, holding links to its source folders, and its include root
# reaches the layers above it through target_link_libraries. An include of a higher layer's header
# therefore finds no file and the build fails.
#
# The compiler also looks for `#include "name"` beside the including file before it looks at
# any include root. That lookup cannot be switched off, so a build step scans every source and
# header of a layer and fails when such an include would resolve, next to the file, to a file
# outside the layers it may use, or when it climbs with "..". The scan runs again whenever one of the layer's files changes.

set(PELTO_LAYER_INCLUDE_DIR ${PROJECT_BINARY_DIR}/layers)
set(PELTO_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckLayerIncludes.cmake)
# The folders (taken whole) whose files every layer so far may use.
set_property(GLOBAL PROPERTY PELTO_LAYER_ALLOWED_TREES "")

# pelto_add_layer(<target>
#                 [FOLDERS <folder>...]   folders under SOURCE_ROOT, taken whole, recursively
#                 [EXCLUDE <file>...]     sources of those folders built elsewhere
#                 [EXTRA_SOURCES <file>...]
#                 [LINKS <target>...]     the layers (and libraries) directly below
#                 [SOURCE_ROOT <dir>])    default: the project's src/
#
# Layers must be added bottom-up: each one may use the files of every layer added before it.
# A folder that does not exist yet may be named; its files join the layer once they appear.
function(pelto_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE_ROOT" "FOLDERS;EXCLUDE;EXTRA_SOURCES;LINKS")
  if(NOT arg_SOURCE_ROOT)
    set(arg_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)
  endif()
  set(root ${PELTO_LAYER_INCLUDE_DIR}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})

  get_property(allowed_trees GLOBAL PROPERTY PELTO_LAYER_ALLOWED_TREES)
  set(sources "")
  set(scanned "")
  foreach(folder IN LISTS arg_FOLDERS)
    set(dir ${arg_SOURCE_ROOT}/${folder})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    file(GLOB_RECURSE found_headers CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND sources ${found})
    list(APPEND scanned ${found} ${found_headers})
    list(APPEND allowed_trees ${dir})
    # `#include "install/layout.h"` finds src/install/layout.h through this link.
    file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  endforeach()
  if(arg_EXCLUDE)
    list(REMOVE_ITEM sources ${arg_EXCLUDE})
    list(REMOVE_ITEM scanned ${arg_EXCLUDE})
  endif()
  list(APPEND sources ${arg_EXTRA_SOURCES})
  list(APPEND scanned ${arg_EXTRA_SOURCES})
  set_property(GLOBAL PROPERTY PELTO_LAYER_ALLOWED_TREES "${allowed_trees}")

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${arg_LINKS})
    # The headers need C++23, also in a project that adds this one with add_subdirectory.
    target_compile_features(${name} PUBLIC cxx_std_23)
  else()
    # A layer whose folders are still empty: its include root and links only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${arg_LINKS})
    target_compile_features(${name} INTERFACE cxx_std_23)
  endif()

  # The scan of includes that resolve beside the including file (see the top of this file).
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${name}-includes.cmake)
  file(CONFIGURE OUTPUT ${settings} CONTENT
       "set(LAYER [==[${name}]==])\nset(FILES [==[${scanned}]==])\nset(ALLOWED_TREES [==[${allowed_trees}]==])\n")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}-includes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSETTINGS=${settings} -P ${PELTO_LAYER_CHECK_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${scanned} ${settings} ${PELTO_LAYER_CHECK_SCRIPT}
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(${name}_includes DEPENDS ${stamp})
  add_dependencies(${name} ${name}_includes)
endfunction()
