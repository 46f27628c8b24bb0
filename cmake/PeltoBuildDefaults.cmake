# The defaults of the build settings are written once, in config/build-defaults.json, which the
# UI's build (ui/build-settings.ts) reads too. A setting keeps what the cache or -D gave it: a
# changed default reaches a fresh build folder only.
#
#   pelto_build_setting(<variable> <key> <doc>)   the cache entry <variable>, a string whose
#                                                 default is the file's <key>
file(READ ${CMAKE_CURRENT_LIST_DIR}/../config/build-defaults.json PELTO_BUILD_DEFAULTS)

function(pelto_build_setting variable key doc)
  string(JSON default GET "${PELTO_BUILD_DEFAULTS}" ${key})
  set(${variable} "${default}" CACHE STRING "${doc}")
endfunction()
