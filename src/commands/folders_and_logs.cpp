/*
 * Opens an app's folder in the file manager, reads its console log and adds lines to the launcher
 * log. The name check comes first, then the data root, and only then is a path built or read.
 * `open_app_folder` picks the folder and hands it to `reveal`, which reports only whether the
 * program could be started.
 */
#include "commands/folders_and_logs.h"

#include "commands/common.h"
#include "commands/suite.h"
#include "install/log.h"
#include "install/runtime.h"
#include "services/supervise.h"
#include "util/spawn.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>

namespace commands {

namespace {

namespace fs = std::filesystem;
using common::check_name;
using common::runtime_named;
using install::layout::Suite;

}  // namespace

util::Expected<void, std::string> reveal(const fs::path& folder) {
  util::ChildSpec command;
  // The folder is an argument of its own, so spaces in the path need no quoting.
  command.argv = {"xdg-open", folder.string()};
  command.search_path = true;
  if (auto started = util::spawn_detached(command); !started) {
    return std::unexpected(std::string(std::strerror(started.error().value())));
  }
  return {};
}

util::Expected<void, std::string> open_app_folder(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  const auto* runtime = runtime_named(platform);
  const fs::path folder = runtime != nullptr ? suite.root / "runtime" / runtime->dir : suite.app_dir(platform);
  std::error_code ec;
  // With `ec` a failed lookup does not throw, and a missing folder simply counts as not installed.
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

util::Expected<void, std::string> log_line(const std::string& line) {
  const Suite suite = TRY(commands::suite());
  install::log::write(suite, line);
  return {};
}

}  // namespace commands
