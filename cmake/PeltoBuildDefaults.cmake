# The defaults of the build settings are written once, in config/build-defaults.json, which the
# UI's build (ui/build-settings.ts) reads too. A setting keeps what the cache or -D gave it: a
# changed default reaches a fresh build folder only.
#
#   pelto_build_setting(<variable> <key> <doc>)     the cache entry <variable>, a string whose
#                                                   default is the file's <key>
#   pelto_derived_setting(<variable> <value> <doc>) the variable <variable>, a string that
#                                                   follows <value>, made from other settings,
#                                                   until the cache entry <variable> is given
file(READ ${CMAKE_CURRENT_LIST_DIR}/../config/build-defaults.json PELTO_BUILD_DEFAULTS)

function(pelto_build_setting variable key doc)
  string(JSON default GET "${PELTO_BUILD_DEFAULTS}" ${key})
  set(${variable} "${default}" CACHE STRING "${doc}")
endfunction()

# A plain cached default would be fixed at a folder's first configure, so that a later change of
# the setting it is made from would leave it behind; and a derived value kept in the cache entry
# cannot be told from one given that happens to be the same. So the cache entry <variable> is the
# user's alone: it exists only when given (-D<variable>=…, the empty text included), and is then
# kept on every configure; without it, <variable> is a plain variable of the calling folder (and
# of the folders added after it) that holds <value> anew on each configure. Unsetting the entry
# (cmake -U<variable>) makes it follow again.
#
# A folder configured by the earlier scheme holds the value last derived in the entry itself and
# in <variable>_DERIVED beside it, where an entry equal to <variable>_DERIVED counted as not
# given: it is taken so once more, then both go and the entry is the user's from then on.
function(pelto_derived_setting variable value doc)
  set(derived ${variable}_DERIVED)
  if(DEFINED CACHE{${derived}})
    if("$CACHE{${variable}}" STREQUAL "$CACHE{${derived}}")
      unset(${variable} CACHE)
    endif()
    unset(${derived} CACHE)
  endif()
  if(DEFINED CACHE{${variable}})
    # Gives an entry made by -D its type and description; its value stays.
    set(${variable} "$CACHE{${variable}}" CACHE STRING "${doc}")
  else()
    set(${variable} "${value}" PARENT_SCOPE)
  endif()
endfunction()
