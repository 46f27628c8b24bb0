#include "commands/lifecycle.h"

#include "adb.h"
#include "commands/environment.h"
#include "commands/suite.h"
#include "install/env_file.h"
#include "install/env_schema.h"
#include "install/log.h"
#include "install/marker.h"
#include "install/postgres.h"
#include "install/runtime.h"
#include "install/settings.h"
#include "machine/machine.h"
#include "util/spawn.h"
#include "util/text.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <system_error>

namespace commands {

namespace {

namespace fs = std::filesystem;
using install::layout::Suite;

util::Expected<void, std::string> check_name(std::string_view platform) {
  if (!install::valid_app_name(platform)) {
    return std::unexpected(install::InstallError(install::InstallError::InvalidApp{std::string(platform)}).display());
  }
  return {};
}

// The runtime package that `name` names, or nullptr for an app.
const install::runtime::Runtime* runtime_named(std::string_view name) {
  for (const auto* runtime : install::runtime::ALL) {
    if (runtime->artifact == name) {
      return runtime;
    }
  }
  return nullptr;
}

// The text of a folder-creation failure: the system's own, without the install layer's prefix.
std::string system_text(const install::InstallError& error) {
  if (error.is<install::InstallError::Io>()) {
    return error.as<install::InstallError::Io>().message;
  }
  return error.display();
}

// The release markers of the installed apps, in listing order (see `installed_apps`).
std::vector<install::marker::ReleaseMarker> installed_markers(const Suite& suite) {
  std::vector<install::marker::ReleaseMarker> markers;
  std::error_code ec;
  fs::directory_iterator entries(suite.apps_dir(), ec);
  if (ec) {
    return markers;
  }
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) {
      break;
    }
    const std::string name = entries->path().filename().string();
    if (!install::valid_app_name(name)) {
      continue;
    }
    auto marker = install::marker::ReleaseMarker::read(entries->path());
    // The marker is a file anyone who can write the folder may have changed: its name is
    // used as a path and a process name later, so it passes the same rule.
    if (!marker || !install::valid_app_name(marker->platform)) {
      continue;
    }
    markers.push_back(std::move(*marker));
  }
  return markers;
}

}  // namespace

util::Expected<supervise::ProcessInfo, std::string> start_supervised(const Suite& suite, std::string_view app) {
  if (auto prepared = ensure_app_environment(suite, app); !prepared) {
    install::log::write(suite, fmt::format("start {} FALHOU ao preparar o ambiente: {}", app, prepared.error()));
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
  const auto guard = install::settings::write_guard();
  auto settings = install::settings::Settings::load(suite);
  if (running) {
    settings.mark_running(app);
  } else {
    settings.mark_stopped(app);
  }
  if (auto saved = install::settings::Settings::save(settings, suite); !saved) {
    install::log::write(suite, fmt::format("estado desejado de {} NÃO foi gravado: {}", app, saved.error().display()));
  }
}

std::vector<std::string> installed_apps(const Suite& suite) {
  std::vector<std::string> names;
  for (auto& marker : installed_markers(suite)) {
    names.push_back(std::move(marker.platform));
  }
  return names;
}

util::Expected<void, std::string> uninstall_app_dir(const Suite& suite, std::string_view app) {
  return detail::remove_after_stop(suite, app, supervise::stop(suite, app));
}

namespace detail {

util::Expected<void, std::string> remove_after_stop(const Suite& suite, std::string_view app,
                                                    util::Expected<void, std::string> stopped) {
  if (!stopped && supervise::status(suite, app)) {
    // Removing the folder under a running app would leave it running from deleted files.
    return std::unexpected(std::move(stopped.error()));
  }
  for (const fs::path& folder : {suite.app_dir(app), suite.backups_dir() / std::string(app)}) {
    std::error_code ec;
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

util::Expected<void, std::string> reveal(const fs::path& folder) {
  util::Command command;
  command.argv = {"xdg-open", folder.string()};
  command.search_path = true;
  if (auto started = util::spawn_detached(command); !started) {
    return std::unexpected(std::string(std::strerror(started.error().value())));
  }
  return {};
}

util::Expected<supervise::ProcessInfo, std::string> start_app(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  auto started = TRY(start_supervised(suite, platform));
  set_desired(suite, platform, true);
  return started;
}

util::Expected<void, std::string> stop_app(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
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

util::Expected<void, std::string> open_app_folder(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  const auto* runtime = runtime_named(platform);
  const fs::path folder = runtime != nullptr ? suite.root / "runtime" / runtime->dir : suite.app_dir(platform);
  std::error_code ec;
  if (!fs::exists(fs::status(folder, ec))) {
    return std::unexpected(fmt::format("{} ainda não foi instalado", platform));
  }
  return reveal(folder);
}

util::Expected<std::string, std::string> read_app_log(std::string_view platform) {
  TRY(check_name(platform));
  if (runtime_named(platform) != nullptr) {
    return std::unexpected(fmt::format("{} é um runtime e não tem console próprio", platform));
  }
  const Suite suite = TRY(commands::suite());
  return supervise::read_log(suite, platform, 500);
}

util::Expected<std::vector<AppSetting>, std::string> app_settings(std::string_view platform) {
  TRY(check_name(platform));
  const auto fields = install::env_schema::schema_of(platform);
  if (fields.empty()) {
    return std::vector<AppSetting>{};
  }
  const Suite suite = TRY(commands::suite());
  const auto env = install::env_file::read_env(suite.app_env_file(platform));
  std::vector<AppSetting> settings;
  for (const auto& field : fields) {
    const auto it = env.find(std::string(field.key));
    settings.push_back(AppSetting{field, it == env.end() ? std::string() : it->second});
  }
  return settings;
}

util::Expected<void, std::string> save_app_settings(std::string_view platform,
                                                    const std::vector<std::pair<std::string, std::string>>& values) {
  TRY(check_name(platform));
  for (const auto& [key, value] : values) {
    if (!install::env_schema::is_editable(platform, key)) {
      return std::unexpected(fmt::format("{} não é configurável em {}", key, platform));
    }
  }
  const Suite suite = TRY(commands::suite());
  const fs::path file = suite.app_env_file(platform);
  std::map<std::string, std::string> to_set;
  std::vector<std::string> to_remove;
  for (const auto& [key, value] : values) {
    const auto trimmed = util::trim(value);
    if (trimmed.empty()) {
      to_remove.push_back(key);
    } else {
      to_set[key] = std::string(trimmed);
    }
  }
  if (!to_set.empty()) {
    if (auto written = install::env_file::upsert_env(file, to_set); !written) {
      return std::unexpected(written.error().display());
    }
  }
  if (!to_remove.empty()) {
    if (auto removed = install::env_file::remove_keys(file, to_remove); !removed) {
      return std::unexpected(removed.error().display());
    }
  }
  install::log::write(suite, fmt::format("save_app_settings {} — configuração gravada", platform));
  return {};
}

util::Expected<void, std::string> set_branch(const std::string& branch_id) {
  const Suite suite = TRY(commands::suite());
  const auto guard = install::settings::write_guard();
  auto settings = install::settings::Settings::load(suite);
  settings.customer_company_branch_id = branch_id;
  if (auto saved = install::settings::Settings::save(settings, suite); !saved) {
    return std::unexpected(saved.error().display());
  }
  return {};
}

util::Expected<LocalState, std::string> local_state() {
  const Suite suite = TRY(commands::suite());
  if (auto ensured = suite.ensure(); !ensured) {
    return std::unexpected(system_text(ensured.error()));
  }
  auto settings = install::settings::Settings::load(suite);
  if (!settings.machine_id) {
    // Only the creation of the id writes: it alone takes the guard, and loads again under it
    // so that a writer that got there first is neither lost nor given a second id.
    const auto guard = install::settings::write_guard();
    settings = install::settings::Settings::load(suite);
    if (!settings.machine_id) {
      settings.ensure_machine_id();
      if (auto saved = install::settings::Settings::save(settings, suite); !saved) {
        return std::unexpected(saved.error().display());
      }
    }
  }

  LocalState state;
  state.machine_id = *settings.machine_id;
  state.customer_company_branch_id = settings.customer_company_branch_id;
  for (auto& marker : installed_markers(suite)) {
    auto running = supervise::status(suite, marker.platform);
    state.installed.push_back(LocalApp{std::move(marker.platform), std::move(marker.version),
                                       std::move(marker.release_id), std::move(marker.installed_at),
                                       std::move(running)});
  }
  state.specs = machine::collect(suite.root);
  for (const auto* runtime : install::runtime::ALL) {
    const auto marker = install::runtime::read_marker(suite, *runtime);
    state.runtimes.push_back(
        LocalRuntime{std::string(runtime->artifact), marker ? std::optional(marker->version) : std::nullopt});
  }
  return state;
}

util::Expected<void, std::string> log_line(const std::string& line) {
  const Suite suite = TRY(commands::suite());
  install::log::write(suite, line);
  return {};
}

util::Expected<void, std::string> provision_database(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  if (auto ensured = suite.ensure(); !ensured) {
    return std::unexpected(system_text(ensured.error()));
  }
  if (auto provisioned = install::postgres::provision(suite, platform); !provisioned) {
    return std::unexpected(provisioned.error().display());
  }
  return {};
}

util::Expected<void, std::string> rotate_database_password(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  if (auto rotated = install::postgres::rotate(suite, platform); !rotated) {
    return std::unexpected(rotated.error().display());
  }
  return {};
}

util::Expected<auto_update::Veredito, std::string> bravik_update_gate(const std::optional<std::string>& installed,
                                                                      const std::optional<std::string>& latest) {
  const Suite suite = TRY(commands::suite());
  return auto_update::avaliar(suite, installed, latest);
}

util::Expected<void, std::string> adb_install(const std::string& serial, const std::string& path) {
  auto installed = adb::install(serial, fs::path(path));
  if (const auto suite = commands::suite()) {
    if (installed) {
      install::log::write(*suite, fmt::format("adb_install {} ok", path));
    } else {
      install::log::write(*suite, fmt::format("adb_install {} FALHOU: {}", path, installed.error()));
    }
  }
  return installed;
}

}  // namespace commands
