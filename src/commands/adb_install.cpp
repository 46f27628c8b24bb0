/*
 * Runs the install through `adb::install` and hands its result back unchanged. The log line in
 * between is a side record: an unknown data root skips it and does not turn the install into a
 * failure.
 */
#include "commands/adb_install.h"

#include "commands/suite.h"
#include "install/log.h"
#include "services/adb.h"

#include <fmt/format.h>

#include <filesystem>

namespace commands {

namespace {

namespace fs = std::filesystem;

}  // namespace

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
