// What an app is started as, and the launch itself: the program in its own session, its
// output log, its marker.

#include "services/supervise_detail.h"

#include "install/env_file.h"
#include "install/runtime.h"
#include "services/local_api.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/time.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace supervise {

namespace fs = std::filesystem;
using install::layout::Suite;

namespace {

// True when `command` names a file inside its folder: no backslash, not absolute, and no "."
// or ".." component.
bool command_stays_inside(std::string_view command) {
  if (command.find('\\') != std::string_view::npos || command.starts_with('/')) {
    return false;
  }
  std::string_view rest = command;
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    if (part == "." || part == "..") {
      return false;
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return true;
}

std::expected<LaunchSpec, std::string> connector_spec(const Suite& suite, std::string_view app) {
  const fs::path folder = suite.current_version_dir(app);
  LaunchSpec to_run;
  to_run.cwd = folder;
  const auto manifest_text = util::read_file(folder / LaunchManifest::kFileName);
  if (!manifest_text) {
    to_run.program = folder / "Pelto.Bravik";
  } else {
    auto manifest = LaunchManifest::parse(*manifest_text);
    if (!manifest) {
      return std::unexpected(fmt::format("{} ilegível: {}", LaunchManifest::kFileName, manifest.error()));
    }
    if (!command_stays_inside(manifest->command)) {
      return std::unexpected(
          fmt::format("{}: comando fora da pasta do app: {}", LaunchManifest::kFileName, manifest->command));
    }
    to_run.program = folder / manifest->command;
    to_run.args = std::move(manifest->args);
  }
  std::error_code ec;
  if (!fs::is_regular_file(to_run.program, ec)) {
    return std::unexpected(fmt::format("{} não foi encontrado em {}", to_run.program.string(), folder.string()));
  }
  for (auto& [key, value] : install::env_file::read_env(suite.app_env_file(app))) {
    // An environment entry needs a name; "=" cannot occur in one read from the file.
    if (!key.empty()) {
      to_run.env.emplace(key, value);
    }
  }
  if (const auto api = local_api::ambiente()) {
    to_run.env["PELTO_LAUNCHER_URL"] = api->first;
    to_run.env["PELTO_LAUNCHER_TOKEN"] = api->second;
  }
  return to_run;
}

}  // namespace

fs::path marker_path(const Suite& suite, std::string_view app) { return suite.app_dir(app) / StoredMarker::kFileName; }

util::Expected<LaunchSpec, std::string> launch_spec(const Suite& suite, std::string_view app) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(detail::invalid_app(app));
  }
  if (app == install::layout::kConnector) {
    return connector_spec(suite, app);
  }
  if (!install::runtime::is_installed(suite, install::runtime::NODE)) {
    return std::unexpected("pelto-node ainda não foi instalado nesta máquina");
  }
  LaunchSpec to_run;
  to_run.program = suite.runtime_bin_dir(install::runtime::NODE.dir) / "node";
  to_run.args = {"dist/main"};
  to_run.cwd = suite.app_dir(app);
  return to_run;
}

util::Expected<ProcessInfo, std::string> detail::launch(const Suite& suite, std::string_view app,
                                                        const LaunchSpec& to_run) {
  const fs::path log_path = suite.app_log_file(app);
  std::error_code ignored;
  fs::create_directories(log_path.parent_path(), ignored);
  util::UniqueFd out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) {
    return std::unexpected(fmt::format("não foi possível abrir o log de {}: {}", app, std::strerror(errno)));
  }
  util::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err) {
    return std::unexpected(fmt::format("não foi possível abrir o log de {}: {}", app, std::strerror(errno)));
  }

  util::ChildSpec command;
  command.argv.push_back(to_run.program.string());
  command.argv.insert(command.argv.end(), to_run.args.begin(), to_run.args.end());
  // The working folder changes before the program is looked up.
  std::error_code absolute_error;
  command.program = fs::absolute(to_run.program, absolute_error);
  command.env.assign(to_run.env.begin(), to_run.env.end());
  command.cwd = to_run.cwd;
  command.out = util::Stream::descriptor(out.get());
  command.err = util::Stream::descriptor(err.get());
  command.new_session = true;
  auto started = util::spawn(command);
  out.reset();
  err.reset();
  if (!started) {
    return std::unexpected(fmt::format("não foi possível iniciar {}: {}", app, std::strerror(started.error().value())));
  }
  // Until the reaper takes it, a failure below ends the process with its group.
  util::Child child = std::move(*started);
  const pid_t pid = child.pid();

  const StoredMarker marker{static_cast<std::uint32_t>(pid), util::now_rfc3339()};
  const fs::path marker_file = marker_path(suite, app);
  // Through a temporary file and a rename: a reader never sees half a marker, and a link
  // planted at its name is replaced, never followed.
  const fs::path temp = marker_file.parent_path() / (std::string(StoredMarker::kFileName) + ".tmp");
  if (auto written = util::replace_file(marker_file, temp, marker.text()); !written) {
    return std::unexpected(fmt::format("não foi possível registrar {}: {}", app, written.error().message()));
  }
  // Before the reaper exists, so that its clean-up always comes after this.
  if (const auto stat = read_proc_stat(pid)) {
    remember_start(marker.pid, marker.started_at, stat->start_ticks);
  }
  if (auto reaper = util::reap_in_background(child, [id = marker.pid] { forget_process(id); }); !reaper) {
    forget_start(marker.pid);
    child.kill_group_and_reap();
    fs::remove(marker_file, ignored);
    return std::unexpected(fmt::format("não foi possível iniciar {}: {}", app, std::strerror(reaper.error().value())));
  }
  return ProcessInfo{marker.pid, marker.started_at, std::nullopt};
}

}  // namespace supervise
