# Configures the project at SOURCE_DIR in a fresh temporary folder, then again with other
# settings, and after each configure checks the error-report base and the self-updater's endpoint
# where the build uses them: the cache, the backend's compile definitions and the environment of
# the UI build. Only configures (a few seconds each); builds nothing and needs no network.
#
#   cmake -DSOURCE_DIR=<repository> -DCASE=<case> -P configure_check.cmake
#
# follow_cloud: a build given only the cloud's address reports to that cloud and checks for
# updates there, and follows the address when it changes; values set by hand stay; unset, they
# follow again. empty_report_base: a report base set empty at the first configure stays empty,
# whatever the cloud's address, so the program reports nothing. given_as_derived: values given
# that equal the ones derived from the cloud's address before it moved stay, on that configure
# and on later moves of the cloud. earlier_folder: a folder configured when the derived value was
# kept in the setting's own entry (beside <setting>_DERIVED): an entry still equal to the value
# derived follows the cloud, one of its own stays, and the _DERIVED entries go. ui_build_cut_short:
# a UI build that fails leaves no stamp that would pass what it left in dist/ for built (it runs
# the stamp's command alone, with a stand-in that fails in place of the UI build). ui_inputs: each
# file outside ui/ that the UI build reads (the program's version in the top CMakeLists.txt, the
# settings' built-in values) is an input of its step, so that a change of it (a new version)
# builds the UI again in every build folder, as a change of the UI's own sources does, and so does a
# file that leaves ui/ or comes in with an older date. warnings: a
# default configure of each standard build type compiles with warnings as warnings, so that a
# compiler that warns where the code is sound (g++ 12 at -O3) still builds, and so does a folder
# configured when the setting was PELTO_WERROR, on by default; with PELTO_WARNINGS_AS_ERRORS every
# source is compiled with -Werror, as the project's own checks build.

execute_process(COMMAND mktemp -d OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(update_path "/public/launcher/update/{{target}}/{{current_version}}")

function(fail text)
  file(REMOVE_RECURSE ${folder})
  message(FATAL_ERROR "${text}")
endfunction()

function(configure)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${folder} -G Ninja -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_BENCH=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    fail("configure with ${ARGN} failed:\n${output}")
  endif()
endfunction()

# The value of <name>=… in <line>, up to the next space, without the escaped quotes that a
# compile definition has around it in compile_commands.json.
function(value_in line name out)
  if(NOT line MATCHES "${name}=([^ ]*)")
    fail("no ${name}= in: ${line}")
  endif()
  string(REPLACE [[\\\"]] "" value "${CMAKE_MATCH_1}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The one line of <file> that matches <regex>.
function(line_of file regex out)
  file(STRINGS ${folder}/${file} lines REGEX "${regex}")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    fail("${file}: ${count} lines match ${regex}")
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(expect what actual expected)
  if(NOT actual STREQUAL expected)
    fail("${what} is \"${actual}\", expected \"${expected}\" (after configure ${step})")
  endif()
endfunction()

# Checks, after the configure named <step>, that the program and the UI get <cloud>, the report
# base <report> and the updater's endpoint <updater>. The settings named after them were given
# (-D) and are kept in the cache; the others follow the cloud and have no entry there, so that a
# value derived is never taken for one given.
function(check step cloud report updater)
  set(given ${ARGN})
  set(settings PELTO_ERROR_REPORT_URL PELTO_UPDATER_ENDPOINT)
  # Read from the file, since load_cache leaves out an entry whose value is empty.
  file(STRINGS ${folder}/CMakeCache.txt entries REGEX "^PELTO_[A-Z_]+:[A-Z]+=")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^([A-Z_]+):[A-Z]+=(.*)$" entry "${entry}")
    set(cache_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  expect("the cache's PELTO_CLOUD_API_URL" "${cache_PELTO_CLOUD_API_URL}" "${cloud}")
  set(expected_PELTO_ERROR_REPORT_URL "${report}")
  set(expected_PELTO_UPDATER_ENDPOINT "${updater}")
  foreach(setting IN LISTS settings)
    list(FIND given ${setting} index)
    if(index GREATER -1)
      if(NOT DEFINED cache_${setting})
        fail("the cache has no ${setting}, which was given (after configure ${step})")
      endif()
      expect("the cache's ${setting}" "${cache_${setting}}" "${expected_${setting}}")
    elseif(DEFINED cache_${setting})
      fail("the cache has ${setting}=${cache_${setting}}, which was not given (after configure ${step})")
    endif()
    if(DEFINED cache_${setting}_DERIVED)
      fail("the cache still has ${setting}_DERIVED (after configure ${step})")
    endif()
  endforeach()

  line_of(compile_commands.json "pelto_error_monitoring\\.dir/build_settings\\.cpp\\.o" command)
  value_in("${command}" -DPELTO_ERROR_REPORT_URL value)
  expect("the backend's report base" "${value}" "${report}")
  line_of(compile_commands.json "pelto_shell\\.dir/context\\.cpp\\.o" command)
  value_in("${command}" -DPELTO_UPDATER_ENDPOINT value)
  expect("the backend's updater endpoint" "${value}" "${updater}")

  line_of(build.ninja "^  COMMAND = .*scripts/build-ui\\.sh" command)
  value_in("${command}" " PELTO_CLOUD_API_URL" value)
  expect("the UI build's PELTO_CLOUD_API_URL" "${value}" "${cloud}")
  value_in("${command}" " PELTO_ERROR_REPORT_URL" value)
  expect("the UI build's PELTO_ERROR_REPORT_URL" "${value}" "${report}")
  value_in("${command}" " PELTO_UPDATER_ENDPOINT" value)
  expect("the UI build's PELTO_UPDATER_ENDPOINT" "${value}" "${updater}")
endfunction()

set(staging https://staging.example.com)
set(other https://other.example.com)
set(third https://third.example.com)
if(CASE STREQUAL follow_cloud)
  configure(-DPELTO_CLOUD_API_URL=${staging})
  check("1, only the cloud's address" ${staging} ${staging} ${staging}${update_path})
  configure(-DPELTO_CLOUD_API_URL=${other})
  check("2, another cloud" ${other} ${other} ${other}${update_path})

  set(errors https://errors.example.com)
  set(updates "https://updates.example.com/launcher/{{target}}/{{current_version}}")
  configure(-DPELTO_ERROR_REPORT_URL=${errors} -DPELTO_UPDATER_ENDPOINT=${updates})
  check("3, both set by hand" ${other} ${errors} ${updates} PELTO_ERROR_REPORT_URL PELTO_UPDATER_ENDPOINT)
  configure(-DPELTO_CLOUD_API_URL=${third})
  check("4, a third cloud after both were set" ${third} ${errors} ${updates} PELTO_ERROR_REPORT_URL
        PELTO_UPDATER_ENDPOINT)

  configure(-UPELTO_ERROR_REPORT_URL -UPELTO_UPDATER_ENDPOINT)
  check("5, both unset" ${third} ${third} ${third}${update_path})
elseif(CASE STREQUAL empty_report_base)
  configure(-DPELTO_CLOUD_API_URL=${staging} -DPELTO_ERROR_REPORT_URL=)
  check("1, the report base set empty" ${staging} "" ${staging}${update_path} PELTO_ERROR_REPORT_URL)
  configure(-DPELTO_CLOUD_API_URL=${other})
  check("2, another cloud" ${other} "" ${other}${update_path} PELTO_ERROR_REPORT_URL)
elseif(CASE STREQUAL given_as_derived)
  set(production https://production.example.com)
  configure(-DPELTO_CLOUD_API_URL=${production})
  check("1, only the cloud's address" ${production} ${production} ${production}${update_path})
  configure(-DPELTO_CLOUD_API_URL=${staging} -DPELTO_ERROR_REPORT_URL=${production}
            -DPELTO_UPDATER_ENDPOINT=${production}${update_path})
  check("2, the cloud moved, both given its former values" ${staging} ${production} ${production}${update_path}
        PELTO_ERROR_REPORT_URL PELTO_UPDATER_ENDPOINT)
  configure(-DPELTO_CLOUD_API_URL=${other})
  check("3, the cloud moved again" ${other} ${production} ${production}${update_path} PELTO_ERROR_REPORT_URL
        PELTO_UPDATER_ENDPOINT)
elseif(CASE STREQUAL earlier_folder)
  # The cache of such a folder whose cloud was ${other}, configured now with ${staging}: its report
  # base still the one derived, its updater's endpoint given.
  set(updates "https://updates.example.com/launcher/{{target}}/{{current_version}}")
  configure(-DPELTO_CLOUD_API_URL=${staging}
            -DPELTO_ERROR_REPORT_URL:STRING=${other} -DPELTO_ERROR_REPORT_URL_DERIVED:INTERNAL=${other}
            -DPELTO_UPDATER_ENDPOINT:STRING=${updates} -DPELTO_UPDATER_ENDPOINT_DERIVED:INTERNAL=${other}${update_path})
  check("1, the cloud moved" ${staging} ${staging} ${updates} PELTO_UPDATER_ENDPOINT)
elseif(CASE STREQUAL ui_build_cut_short)
  # A UI build that fails (a full disk, say, after it emptied dist/) beside the stamp of an earlier
  # one must leave no stamp, or the next build with the command last built with would embed the
  # broken dist/ as built. `bash` is a stand-in here that notes it ran and fails, so no UI is built.
  configure(-DPELTO_CLOUD_API_URL=${staging})
  set(step "1, the UI build fails")
  set(stamp ${folder}/src/shell/ui-build.stamp)
  file(TOUCH ${stamp})
  file(WRITE ${folder}/stand-in/bash "#!/bin/sh\necho ran > '${folder}/stand-in/ran'\nexit 1\n")
  file(CHMOD ${folder}/stand-in/bash PERMISSIONS OWNER_READ OWNER_EXECUTE)
  file(STRINGS ${folder}/CMakeCache.txt ninja REGEX "^CMAKE_MAKE_PROGRAM:")
  string(REGEX REPLACE "^[^=]*=" "" ninja "${ninja}")
  # The stamp's own command alone (ninja would build what it waits for first: the C++ tools).
  execute_process(COMMAND ${ninja} -C ${folder} -t commands -s src/shell/ui-build.stamp OUTPUT_VARIABLE command
                                                                                      OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${folder}/stand-in:$ENV{PATH}" sh -c "${command}"
                  WORKING_DIRECTORY ${folder} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0 OR NOT EXISTS ${folder}/stand-in/ran)
    fail("the UI build did not fail in its stand-in (status ${result}):\n${output}")
  endif()
  if(EXISTS ${stamp})
    fail("a failed UI build left its stamp: the next build would take dist/ for built")
  endif()
elseif(CASE STREQUAL ui_inputs)
  configure(-DPELTO_CLOUD_API_URL=${staging})
  set(step "1, a folder that builds the UI")
  # The files the UI's build scripts read above ui/ (new URL('../<file>', import.meta.url)).
  file(GLOB scripts ${SOURCE_DIR}/ui/*.ts ${SOURCE_DIR}/ui/*.mjs ${SOURCE_DIR}/ui/*.js)
  set(read "")
  foreach(script IN LISTS scripts)
    file(STRINGS ${script} lines REGEX "new URL\\('\\.\\./")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "new URL\\('\\.\\./([^']+)'" match "${line}")
      list(APPEND read ${SOURCE_DIR}/${CMAKE_MATCH_1})
    endforeach()
  endforeach()
  list(FIND read ${SOURCE_DIR}/CMakeLists.txt index)
  if(index EQUAL -1)
    fail("the UI's build scripts were not seen reading the version from CMakeLists.txt (found: ${read})")
  endif()
  file(STRINGS ${folder}/CMakeCache.txt ninja REGEX "^CMAKE_MAKE_PROGRAM:")
  string(REGEX REPLACE "^[^=]*=" "" ninja "${ninja}")
  execute_process(COMMAND ${ninja} -C ${folder} -t query src/shell/ui-build.stamp OUTPUT_VARIABLE query
                  COMMAND_ERROR_IS_FATAL ANY)
  # The inputs that make the step run again when they change; not the order-only ones ("|| ").
  string(REGEX MATCHALL "\n    [^|\n][^\n]*" inputs "${query}")
  list(TRANSFORM inputs STRIP)
  foreach(file IN LISTS read)
    list(FIND inputs ${file} index)
    if(index EQUAL -1)
      fail("the UI build reads ${file}, which is not an input of its step: a change of it leaves the UI as it was built")
    endif()
  endforeach()

  # A file that leaves ui/, or comes in with an older date than the last build (renamed, copied with its date), is
  # no input newer than what was built: the step's command must change with the list of its inputs. On a copy of
  # what the configure reads, whose file is renamed.
  set(step "2, a file under ui/ renamed")
  set(source ${folder}/source)
  file(MAKE_DIRECTORY ${source}/ui ${source}/scripts)
  file(COPY ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/cmake ${SOURCE_DIR}/config ${SOURCE_DIR}/src DESTINATION ${source})
  file(COPY ${SOURCE_DIR}/scripts/build-ui.sh DESTINATION ${source}/scripts)
  file(GLOB ui_files LIST_DIRECTORIES false ${SOURCE_DIR}/ui/*)
  file(COPY ${ui_files} ${SOURCE_DIR}/ui/src ${SOURCE_DIR}/ui/public DESTINATION ${source}/ui)
  function(ui_command out)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${source} -B ${folder}/copy -G Ninja -DPELTO_BUILD_TESTS=OFF
                            -DPELTO_BUILD_BENCH=OFF
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      fail("configure of the copy failed:\n${output}")
    endif()
    execute_process(COMMAND ${ninja} -C ${folder}/copy -t commands src/shell/ui-build.stamp OUTPUT_VARIABLE command
                    COMMAND_ERROR_IS_FATAL ANY)
    set(${out} "${command}" PARENT_SCOPE)
  endfunction()
  ui_command(before)
  file(RENAME ${source}/ui/public/assets/logo.png ${source}/ui/public/assets/logo-renamed.png)
  ui_command(after)
  if(before STREQUAL after)
    fail("the UI step's command is the same after a file under ui/ was renamed: the UI would not be built again")
  endif()
elseif(CASE STREQUAL warnings)
  # The compile commands of the folder and how many of them hold -Werror.
  function(count_werror out_all out_werror)
    file(STRINGS ${folder}/compile_commands.json commands REGEX "\"command\": ")
    list(FILTER commands INCLUDE REGEX "/src/")
    set(werror ${commands})
    list(FILTER werror INCLUDE REGEX " -Werror( |$)")
    list(LENGTH commands all_count)
    list(LENGTH werror werror_count)
    set(${out_all} ${all_count} PARENT_SCOPE)
    set(${out_werror} ${werror_count} PARENT_SCOPE)
  endfunction()
  foreach(type IN ITEMS Debug Release RelWithDebInfo MinSizeRel)
    set(step "a fresh folder of build type \"${type}\"")
    file(REMOVE_RECURSE ${folder})
    configure(-DCMAKE_BUILD_TYPE=${type})
    count_werror(all werror)
    if(all EQUAL 0)
      fail("no compile command of the program's sources (after configure ${step})")
    endif()
    expect("the number of the program's sources compiled with -Werror" ${werror} 0)
  endforeach()
  # A folder configured when the setting had another name, on by default: that entry stays in its cache.
  set(step "with the earlier name's entry on in the cache")
  configure(-DPELTO_WERROR:BOOL=ON)
  count_werror(all werror)
  expect("the number of the program's sources compiled with -Werror" ${werror} 0)
  file(STRINGS ${folder}/CMakeCache.txt earlier REGEX "^PELTO_WERROR:")
  expect("the earlier name's cache entry" "${earlier}" "")
  set(step "with PELTO_WARNINGS_AS_ERRORS")
  configure(-DPELTO_WARNINGS_AS_ERRORS=ON)
  count_werror(all werror)
  expect("the number of the program's sources compiled with -Werror" ${werror} ${all})
else()
  fail("CASE must be follow_cloud, empty_report_base, given_as_derived, earlier_folder, ui_build_cut_short, ui_inputs or warnings, not \"${CASE}\"")
endif()
file(REMOVE_RECURSE ${folder})
