#pragma once

#include "auto_update.h"
#include "commands/records.h"
#include "install/layout.h"
#include "supervise.h"
#include "util/result.h"
#include "watchdog.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The commands that start, stop, remove, open, configure and inspect the installed apps and
// runtime packages, and the operations other code shares with them. Every body runs to its end
// on its caller's thread (a worker of the command layer, never the UI thread) and blocks on the
// disk, child programs or the network; none can be cancelled.
//
// Bodies that take an app name (`platform`) test it with `install::valid_app_name` before
// anything else ("nome de aplicativo inválido: {}" with the name as received), then find the
// data root ("HOME não está definida"). Errors are one text for the UI.
namespace commands {

// Prepares the app's `.env` (`ensure_app_environment`) and starts the app through
// `supervise::start`; logs "start {} ok (pid {})", "start {} FALHOU: {}" or "start {} FALHOU ao
// preparar o ambiente: {}". The form of `watchdog::RestartFn`: the watchdog starts apps
// through it too. Does not touch `shouldBeRunning`.
util::Expected<supervise::ProcessInfo, std::string> start_supervised(const install::layout::Suite& suite,
                                                                     std::string_view app);

// Adds `app` to `shouldBeRunning` (running) or removes every entry of it (not running), under
// the settings write guard. A failed save is only logged ("estado desejado de {} NÃO foi
// gravado: {}").
void set_desired(const install::layout::Suite& suite, std::string_view app, bool running);

// The `platform` of every release marker under `apps/`, in the order the system lists the
// folders. Skipped: entries that cannot be read, names that fail `valid_app_name`, folders
// without a readable marker, and markers whose `platform` fails `valid_app_name`. An unlistable
// `apps` gives the empty list.
std::vector<std::string> installed_apps(const install::layout::Suite& suite);

// Stops the app and removes `apps/<app>`, then `backups/<app>`. A failed stop is passed over
// when the app no longer runs; when it still runs, its error is returned and nothing is
// removed. Errors: the stop's text; the system's text of the first removal that fails.
util::Expected<void, std::string> uninstall_app_dir(const install::layout::Suite& suite, std::string_view app);

// Starts "xdg-open" on `folder` without waiting for it: no input (/dev/null), the launcher's
// output and error, no other descriptor of the launcher (`util::spawn_detached`, whose reaper
// waits for it by its pid). Error: the system's text when it cannot be started.
util::Expected<void, std::string> reveal(const std::filesystem::path& folder);

// `start_supervised`, then, on success, `set_desired` (running).
util::Expected<supervise::ProcessInfo, std::string> start_app(std::string_view platform);

// `set_desired` (not running), then `supervise::stop`; logs "stop_app {} ok" / "stop_app {}
// FALHOU: {}".
util::Expected<void, std::string> stop_app(std::string_view platform);

// Raises the all-stopped flag of `maintenance` (never lowered), then stops every installed app
// that runs, logging "stop_all_apps {} ok" / "stop_all_apps {} FALHOU: {}" each. Answers the
// names stopped; a failed stop only leaves that name out. `shouldBeRunning` is not changed.
// Error: the text of `suite` (the flag then stays down).
util::Expected<std::vector<std::string>, std::string> stop_all_apps(const watchdog::Maintenance& maintenance);

// `set_desired` (not running); for a runtime name `install::runtime::uninstall`, else
// `uninstall_app_dir`; logs "uninstall_app {} ok" / "uninstall_app {} FALHOU: {}".
util::Expected<void, std::string> uninstall_app(std::string_view platform);

// `reveal` of `apps/<app>`, or `runtime/<dir>` for a runtime name; "{} ainda não foi
// instalado" when that folder is missing.
util::Expected<void, std::string> open_app_folder(std::string_view platform);

// The last 500 lines of the app's output log; "{} é um runtime e não tem console próprio" for a
// runtime name, before anything is read.
util::Expected<std::string, std::string> read_app_log(std::string_view platform);

// The app's editable fields with their values in its `.env` ("" when absent), in the schema's
// order; the empty list, without the data root, for an app without editable fields.
util::Expected<std::vector<AppSetting>, std::string> app_settings(std::string_view platform);

// Checks every key is an editable field of the app ("{} não é configurável em {}", nothing
// written), then writes the keys whose trimmed value is not empty (one update, in key order)
// and removes those whose trimmed value is empty; logs "save_app_settings {} — configuração
// gravada". Errors: the `.env` writer's display text.
util::Expected<void, std::string> save_app_settings(std::string_view platform,
                                                    const std::vector<std::pair<std::string, std::string>>& values);

// Stores `branch_id` as received as `customerCompanyBranchId`. Errors: the save's display text.
util::Expected<void, std::string> set_branch(const std::string& branch_id);

// The local state: creates the data-root folders and, once, the machine id (the only step
// that takes the settings write guard), then the installed apps with their running state, the
// machine facts and the runtime versions. The slow questions (process status with `lsof`, disk
// space) are asked without the guard, so settings writers never wait for them.
// Errors: the text of `suite`; the folder creation's system text; the save's display text.
util::Expected<LocalState, std::string> local_state();

// Writes `line` to the launcher log as received.
util::Expected<void, std::string> log_line(const std::string& line);

// Creates the data-root folders and provisions the app's database. Errors: the folder
// creation's system text; the provisioning's display text. Logs nothing.
util::Expected<void, std::string> provision_database(std::string_view platform);

// Gives the app's database role a new password. Errors: the display text. Logs nothing.
util::Expected<void, std::string> rotate_database_password(std::string_view platform);

// `auto_update::avaliar` for the connector. Error: the text of `suite`.
util::Expected<auto_update::Veredito, std::string> bravik_update_gate(const std::optional<std::string>& installed,
                                                                      const std::optional<std::string>& latest);

namespace detail {

// The part of `uninstall_app_dir` after the stop, given the stop's result: a failed stop of an
// app that still runs answers the stop's error and removes nothing; otherwise the folders go.
util::Expected<void, std::string> remove_after_stop(const install::layout::Suite& suite, std::string_view app,
                                                    util::Expected<void, std::string> stopped);

}  // namespace detail

// `adb::install`, then, when the data root is known, "adb_install {} ok" / "adb_install {}
// FALHOU: {}" with the APK path.
util::Expected<void, std::string> adb_install(const std::string& serial, const std::string& path);

}  // namespace commands
