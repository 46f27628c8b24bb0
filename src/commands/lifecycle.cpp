/*
 * Starts, stops and removes installed apps, keeping two things in step: the processes under
 * `supervise` and the saved wish for which apps should run. A start records the wish only once the
 * process is up, while a stop or an uninstall withdraws it before touching the process. Results of
 * these steps go to the install log and also come back to the caller as text, except a failed save
 * of the wish, which is logged and then passed over.
 */
#include "commands/lifecycle.h"
#include "commands/lifecycle_detail.h"

#include "commands/common.h"
#include "commands/environment.h"
#include "commands/local_state.h"
#include "commands/suite.h"
#include "install/log.h"
#include "install/runtime.h"
#include "install/settings.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace commands {

namespace {

namespace fs = std::filesystem;
using common::check_name;
using common::runtime_named;
using install::layout::Suite;

}  // namespace

util::Expected<supervise::ProcessInfo, std::string> start_supervised(const Suite& suite, std::string_view app) {
  // The environment comes first: when it cannot be prepared, the app is not launched at all.
  if (auto prepared = ensure_app_environment(suite, app); !prepared) {
    install::log::write(suite, fmt::format("start {} FALHOU ao preparar o ambiente: {}", app, prepared.error()));
    // The log line is written before this move, because the move empties the error text.
    return std::unexpected(std::move(prepared.error()));
  }
  auto started = supervise::start(suite, app);
  if (!started) {
    install::log::write(suite, fmt::format("start {} FALHOU: {}", app, started.error()));
    return std::unexpected(std::move(started.error()));
  }
  install::log::write(suite, fmt::format("start {} ok (pid {})", app, started->pid));
  return std::move(*started);
}

void set_desired(const Suite& suite, std::string_view app, bool running) {
  // The guard covers the load, the change and the save together. Without it, two writers could
  // load the same settings and the later save would drop the earlier one's change.
  const auto guard = install::settings::write_guard();
  auto settings = install::settings::Settings::load(suite);
  if (running) {
    settings.mark_running(app);
  } else {
    settings.mark_stopped(app);
  }
  // Callers are not told of a failed save, so `start_app` still answers the started process and
  // `stop_app` still goes on to the stop.
  if (auto saved = install::settings::Settings::save(settings, suite); !saved) {
    install::log::write(suite, fmt::format("estado desejado de {} NÃO foi gravado: {}", app, saved.error().display()));
  }
}

util::Expected<void, std::string> uninstall_app_dir(const Suite& suite, std::string_view app) {
  return detail::remove_after_stop(suite, app, supervise::stop(suite, app));
}

namespace detail {

util::Expected<void, std::string> remove_after_stop(const Suite& suite, std::string_view app,
                                                    util::Expected<void, std::string> stopped) {
  // The status is asked only after a failed stop. An app that was not running may make the stop
  // fail, yet its folders can still go.
  if (!stopped && supervise::status(suite, app)) {
    // Removing the folder under a running app would leave it running from deleted files.
    return std::unexpected(std::move(stopped.error()));
  }
  // The app's folder goes before its backups, so a failure on the first leaves the backups
  // untouched. A second call can finish the work, since folders already gone are skipped.
  for (const fs::path& folder : {suite.app_dir(app), suite.backups_dir() / std::string(app)}) {
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so a link whose target is missing still counts
    // as present and gets removed.
    if (!fs::exists(fs::symlink_status(folder, ec))) {
      continue;
    }
    fs::remove_all(folder, ec);
    if (ec) {
      return std::unexpected(ec.message());
    }
  }
  return {};
}

}  // namespace detail

util::Expected<supervise::ProcessInfo, std::string> start_app(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  auto started = TRY(start_supervised(suite, platform));
  // A failed start has already returned above, leaving the wish as it was.
  set_desired(suite, platform, true);
  return started;
}

util::Expected<void, std::string> stop_app(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  // Withdrawn before the stop, so that once saved, no reader of the settings finds the app down
  // but still wanted. A failed stop does not put it back.
  set_desired(suite, platform, false);
  auto stopped = supervise::stop(suite, platform);
  if (!stopped) {
    install::log::write(suite, fmt::format("stop_app {} FALHOU: {}", platform, stopped.error()));
    return std::unexpected(std::move(stopped.error()));
  }
  install::log::write(suite, fmt::format("stop_app {} ok", platform));
  return {};
}

util::Expected<std::vector<std::string>, std::string> stop_all_apps(const watchdog::Maintenance& maintenance) {
  const Suite suite = TRY(commands::suite());
  // Raised before the first stop, so it holds for the whole loop.
  maintenance.mark_all_stopped();
  std::vector<std::string> stopped_names;
  for (const auto& name : installed_apps(suite)) {
    if (!supervise::status(suite, name)) {
      continue;
    }
    if (auto stopped = supervise::stop(suite, name); !stopped) {
      install::log::write(suite, fmt::format("stop_all_apps {} FALHOU: {}", name, stopped.error()));
      continue;
    }
    install::log::write(suite, fmt::format("stop_all_apps {} ok", name));
    stopped_names.push_back(name);
  }
  return stopped_names;
}

util::Expected<void, std::string> uninstall_app(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  set_desired(suite, platform, false);
  // Begins as success; the runtime branch writes to it only on failure.
  util::Expected<void, std::string> removed;
  if (const auto* runtime = runtime_named(platform)) {
    if (auto uninstalled = install::runtime::uninstall(suite, *runtime); !uninstalled) {
      removed = std::unexpected(uninstalled.error().display());
    }
  } else {
    removed = uninstall_app_dir(suite, platform);
  }
  if (!removed) {
    install::log::write(suite, fmt::format("uninstall_app {} FALHOU: {}", platform, removed.error()));
    return removed;
  }
  install::log::write(suite, fmt::format("uninstall_app {} ok", platform));
  return {};
}

}  // namespace commands
