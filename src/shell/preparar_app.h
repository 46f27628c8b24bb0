#pragma once

#include "framework/app.h"
#include "services/watchdog.h"
#include "util/result.h"

#include <string>

namespace shell {

// The start-up hook, once on the UI thread after the window "main" exists, in this order:
// makes sure start at login is on ("autostart NÃO foi habilitado: {}" in the launcher log when
// enabling fails); builds the tray ("bandeja indisponível: {}"); starts the local driver API
// with `pedir_driver` when the data root and the connector's data folder are known ("API local
// indisponível: {}"); starts the watchdog with `start_supervised` when the data root is known.
// A log line is written only when the data root is known. Always succeeds.
util::Expected<void, std::string> preparar_app(framework::App& app, const watchdog::RestartFn& start_supervised);

// Hands a new driver request of the connector service to the page as the event "driver:ensure"
// with {"package", "target"}, in that order. Drops any failure. Any thread.
void pedir_driver(const framework::AppHandle& app, const std::string& package, const std::string& target) noexcept;

}  // namespace shell
