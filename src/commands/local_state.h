#pragma once

#include "commands/records.h"
#include "install/layout.h"
#include "util/result.h"

#include <string>
#include <vector>

// What the launcher knows of this machine's installs: the installed apps and the local state
// the UI polls. Runs on its caller's thread (a worker of the command layer, never the UI
// thread) and blocks on the disk and `lsof`.
namespace commands {

// The `platform` of every release marker under `apps/`, in the order the system lists the
// folders. Skipped: entries that cannot be read, names that fail `valid_app_name`, folders
// without a readable marker, and markers whose `platform` fails `valid_app_name`. An unlistable
// `apps` gives the empty list.
std::vector<std::string> installed_apps(const install::layout::Suite& suite);

// The local state: creates the data-root folders and, once, the machine id (the only step
// that takes the settings write guard), then the installed apps with their running state, the
// machine facts and the runtime versions. The slow questions (process status with `lsof`, disk
// space) are asked without the guard, so settings writers never wait for them.
// Errors: the text of `suite`; the folder creation's system text; the save's display text.
util::Expected<LocalState, std::string> local_state();

}  // namespace commands
