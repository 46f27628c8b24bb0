#include "commands/local_state.h"

#include "commands/common.h"
#include "commands/machine/machine.h"
#include "commands/suite.h"
#include "install/marker.h"
#include "install/runtime.h"
#include "install/settings.h"
#include "services/supervise.h"

#include <filesystem>
#include <system_error>

namespace commands {

namespace {

namespace fs = std::filesystem;
using install::layout::Suite;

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

std::vector<std::string> installed_apps(const Suite& suite) {
  std::vector<std::string> names;
  for (auto& marker : installed_markers(suite)) {
    names.push_back(std::move(marker.platform));
  }
  return names;
}

util::Expected<LocalState, std::string> local_state() {
  const Suite suite = TRY(commands::suite());
  if (auto ensured = suite.ensure(); !ensured) {
    return std::unexpected(common::system_text(ensured.error()));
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

}  // namespace commands
