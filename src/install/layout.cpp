/*
 * Decides which app and version names are acceptable, and builds the folder paths of an
 * installation from them. Joining a path checks nothing, so names have to be validated first.
 * current_version_dir follows a small pointer file in the app's folder, which write_pointer
 * replaces and read_pointer checks.
 */
#include "install/layout.h"

#include "util/files.h"
#include "util/text.h"

#include <algorithm>

namespace install {

namespace {

bool is_app_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// Without dots, slashes or capitals a name is one plain path component: my-app passes; -app,
// My-app and a/b do not.
bool valid_app_name(std::string_view name) {
  return !name.empty() && name.size() <= 60 && name.front() != '-' && std::ranges::all_of(name, is_app_char);
}

Result<void> check_app_name(std::string_view name) {
  if (!valid_app_name(name)) {
    return fail(InstallError::InvalidApp{std::string(name)});
  }
  return {};
}

}  // namespace install

namespace install::layout {

namespace fs = std::filesystem;

// The ban on a leading dot refuses ".." and hidden names; 1.4.0+b2 passes.
bool valid_version_folder(std::string_view version) {
  return !version.empty() && version.size() <= 64 && version.front() != '.' &&
         std::ranges::all_of(version, is_version_char);
}

fs::path Suite::app_dir(std::string_view app) const { return apps_dir() / app; }

fs::path Suite::app_env_file(std::string_view app) const { return app_dir(app) / ".env"; }

fs::path Suite::versions_dir(std::string_view app) const { return app_dir(app) / "versions"; }

// App names hold no dot, so this folder cannot coincide with that of another app.
fs::path Suite::previous_dir(std::string_view app) const { return apps_dir() / (std::string(app) + ".previous"); }

fs::path Suite::app_log_file(std::string_view app) const { return logs_dir() / (std::string(app) + ".log"); }

// App names hold no underscore, so the first one ends the app name, as in shop_1.2.0.
fs::path Suite::staging_dir(std::string_view app, std::string_view version) const {
  return downloads_dir() / (std::string(app) + "_" + std::string(version));
}

fs::path Suite::runtime_bin_dir(std::string_view runtime_dir) const { return root / "runtime" / runtime_dir / "bin"; }

fs::path Suite::current_version_dir(std::string_view app) const {
  fs::path app_folder = app_dir(app);
  // A missing or refused pointer, or one naming a folder that does not exist, falls back to the
  // app folder itself.
  const auto current = read_pointer(app_folder, "current");
  if (!current) {
    return app_folder;
  }
  fs::path version_folder = versions_dir(app) / *current;
  std::error_code ec;
  if (!fs::is_directory(version_folder, ec)) {
    return app_folder;
  }
  return version_folder;
}

Result<void> Suite::ensure() const {
  // Folders that exist already count as success; the first failure ends the loop and leaves those
  // made before it.
  for (const fs::path& folder : {apps_dir(), backups_dir(), downloads_dir(), logs_dir()}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      return fail(InstallError::io(ec));
    }
  }
  return {};
}

std::optional<std::string> read_pointer(const fs::path& folder, std::string_view name) {
  const auto text = util::read_file(folder / name, util::kOwnSmallFile);
  if (!text || !util::is_valid_utf8(*text)) {
    return std::nullopt;
  }
  const std::string_view value = util::trim(*text);
  // Stops text such as ../x from leading current_version_dir out of the versions folder.
  if (!valid_version_folder(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

Result<void> write_pointer(const fs::path& folder, std::string_view name, std::string_view value) {
  if (auto written = util::replace_file(folder / name, value); !written) {
    return fail(InstallError::io(written.error()));
  }
  return {};
}

}  // namespace install::layout
