# Configures the project at SOURCE_DIR in a fresh temporary folder, then again with other
# settings, and after each configure checks the error-report base and the self-updater's endpoint
# where the build uses them: the cache, the backend's compile definitions and the environment of
# the UI build. Only configures (a few seconds each); builds nothing and needs no network.
#
#   cmake -DSOURCE_DIR=<repository> -DCASE=follow_cloud|empty_report_base -P configure_check.cmake
#
# follow_cloud: a build given only the cloud's address reports to that cloud and checks for
# updates there, and follows the address when it changes; values set by hand stay; unset, they
# follow again. empty_report_base: a report base set empty at the first configure stays empty,
# whatever the cloud's address, so the program reports nothing.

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
# base <report> and the updater's endpoint <updater>.
function(check step cloud report updater)
  load_cache(${folder} READ_WITH_PREFIX cache_ PELTO_CLOUD_API_URL PELTO_ERROR_REPORT_URL PELTO_UPDATER_ENDPOINT)
  expect("the cache's PELTO_CLOUD_API_URL" "${cache_PELTO_CLOUD_API_URL}" "${cloud}")
  expect("the cache's PELTO_ERROR_REPORT_URL" "${cache_PELTO_ERROR_REPORT_URL}" "${report}")
  expect("the cache's PELTO_UPDATER_ENDPOINT" "${cache_PELTO_UPDATER_ENDPOINT}" "${updater}")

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
  check("3, both set by hand" ${other} ${errors} ${updates})
  configure(-DPELTO_CLOUD_API_URL=${third})
  check("4, a third cloud after both were set" ${third} ${errors} ${updates})

  configure(-UPELTO_ERROR_REPORT_URL -UPELTO_UPDATER_ENDPOINT)
  check("5, both unset" ${third} ${third} ${third}${update_path})
elseif(CASE STREQUAL empty_report_base)
  configure(-DPELTO_CLOUD_API_URL=${staging} -DPELTO_ERROR_REPORT_URL=)
  check("1, the report base set empty" ${staging} "" ${staging}${update_path})
  configure(-DPELTO_CLOUD_API_URL=${other})
  check("2, another cloud" ${other} "" ${other}${update_path})
else()
  fail("CASE must be follow_cloud or empty_report_base, not \"${CASE}\"")
endif()
file(REMOVE_RECURSE ${folder})
