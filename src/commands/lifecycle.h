#pragma once

#include "install/layout.h"
#include "services/supervise.h"
#include "services/watchdog.h"
#include "util/result.h"

#include <string>
#include <string_view>
#include <vector>

// The commands that start, stop and remove the installed apps and runtime packages, and the
// operations other code shares with them (the watchdog's restarts, the desired state an install
// records). Every body runs to its end on its caller's thread (a worker of the command layer,
// never the UI thread) and blocks on the disk and child programs; none can be cancelled.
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

// Stops the app and removes `apps/<app>`, then `backups/<app>`. A failed stop is passed over
// when the app no longer runs; when it still runs, its error is returned and nothing is
// removed. Errors: the stop's text; the system's text of the first removal that fails.
util::Expected<void, std::string> uninstall_app_dir(const install::layout::Suite& suite, std::string_view app);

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

}  // namespace commands
