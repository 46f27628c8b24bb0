#include "shell/preparar_app.h"

#include "commands/suite.h"
#include "install/log.h"
#include "services/bravik.h"
#include "services/local_api.h"
#include "shell/bandeja.h"

#include <fmt/format.h>

namespace shell {

namespace {

// Writes `line` to the launcher log when the data root is known; nothing otherwise.
void log_if_known(std::string_view line) {
  if (auto suite = commands::suite()) {
    install::log::write(*suite, line);
  }
}

void habilitar_autostart(const framework::AppHandle& app) {
  const framework::AutostartManager* autostart = app.autostart();
  if (autostart == nullptr) {
    return;
  }
  const auto enabled = autostart->is_enabled();
  if (enabled && *enabled) {
    return;
  }
  // A failed question counts as "not enabled".
  if (auto done = autostart->enable(); !done) {
    log_if_known(fmt::format("autostart NÃO foi habilitado: {}", done.error()));
  }
}

}  // namespace

util::Expected<void, std::string> preparar_app(framework::App& app, const watchdog::RestartFn& start_supervised) {
  const framework::AppHandle handle = app.handle();

  habilitar_autostart(handle);

  if (auto tray = montar_bandeja(handle); !tray) {
    log_if_known(fmt::format("bandeja indisponível: {}", tray.error()));
  }

  if (auto suite = commands::suite()) {
    if (auto connector = bravik::data_dir()) {
      auto started = local_api::start(
          suite->root, *connector,
          [handle](const std::string& package, const std::string& target) { pedir_driver(handle, package, target); });
      if (!started) {
        install::log::write(*suite, fmt::format("API local indisponível: {}", started.error()));
      }
    }
  }

  if (auto suite = commands::suite()) {
    if (const auto* maintenance = handle.state<watchdog::Maintenance>()) {
      watchdog::spawn(*suite, *maintenance, start_supervised);
    }
  }
  return {};
}

void pedir_driver(const framework::AppHandle& app, const std::string& package, const std::string& target) noexcept {
  try {
    util::json::Json payload = util::json::Json::object();
    payload["package"] = package;
    payload["target"] = target;
    app.emit("driver:ensure", payload);
  } catch (...) {
    // Dropped without a trace: the connector's next request finds the job as the local API
    // recorded it.
  }
}

}  // namespace shell
