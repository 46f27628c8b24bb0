# The defaults of the build settings are written once, in config/build-defaults.json, which the
# UI's build (ui/build-settings.ts) reads too. A setting keeps what the cache or -D gave it: a
# changed default reaches a fresh build folder only.
#
#   pelto_build_setting(<variable> <key> <doc>)     the cache entry <variable>, a string whose
#                                                   default is the file's <key>
#   pelto_derived_setting(<variable> <value> <doc>) the cache entry <variable>, a string that
#                                                   follows <value>, made from other settings,
#                                                   until it is given a value of its own
file(READ ${CMAKE_CURRENT_LIST_DIR}/../config/build-defaults.json PELTO_BUILD_DEFAULTS)

function(pelto_build_setting variable key doc)
  string(JSON default GET "${PELTO_BUILD_DEFAULTS}" ${key})
  set(${variable} "${default}" CACHE STRING "${doc}")
endfunction()

# A plain cached default would be fixed at a folder's first configure, so that a later change of
# the setting it is made from would leave it behind. The value last derived is kept beside it
# (<variable>_DERIVED): while the entry still holds that value, nobody has set it and it follows
# the new one; any other value, the empty text included, was given by the user and is kept.
# Unsetting the entry (cmake -U<variable>) makes it follow again. A value given by the user that
# happens to equal the derived one cannot be told from it, and follows.
function(pelto_derived_setting variable value doc)
  set(derived ${variable}_DERIVED)
  if(NOT DEFINED CACHE{${variable}} OR (DEFINED CACHE{${derived}} AND "$CACHE{${variable}}" STREQUAL "$CACHE{${derived}}"))
    set(${variable} "${value}" CACHE STRING "${doc}" FORCE)
  else()
    # Gives an entry made by -D its type and description; its value stays.
    set(${variable} "$CACHE{${variable}}" CACHE STRING "${doc}")
  endif()
  set(${derived} "${value}" CACHE INTERNAL "The value ${variable} was last derived as")
endfunction()
