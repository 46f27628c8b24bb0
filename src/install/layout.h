#pragma once

#include "install/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace install {

// The one rule for app names: 1 to 60 bytes of `a-z`, `0-9` and "-", not starting with "-".
// A name that passes can be used as a folder name and inside file names.
bool valid_app_name(std::string_view name);

// `InvalidApp` with `name` when it fails `valid_app_name`.
Result<void> check_app_name(std::string_view name);

}  // namespace install

namespace install::layout {

// The connector service, the one app kept in version folders behind the pointer files.
inline constexpr std::string_view kConnector = "pelto-bravik";

// The version-folder rule: 1 to 64 bytes of ASCII letters, digits, "+", "-", "." and "_",
// not beginning with ".". Every version text that becomes part of a path passes it, so a
// version can never leave its folder.
bool valid_version_folder(std::string_view version);

// The handle on the data root. Every path inside the data root comes from here.
struct Suite {
  std::filesystem::path root;

  std::filesystem::path app_dir(std::string_view app) const;
  std::filesystem::path app_env_file(std::string_view app) const;
  std::filesystem::path versions_dir(std::string_view app) const;
  std::filesystem::path previous_dir(std::string_view app) const;
  std::filesystem::path app_log_file(std::string_view app) const;
  std::filesystem::path staging_dir(std::string_view app, std::string_view version) const;
  std::filesystem::path runtime_bin_dir(std::string_view runtime_dir) const;
  std::filesystem::path apps_dir() const { return root / "apps"; }
  std::filesystem::path backups_dir() const { return root / "backups"; }
  std::filesystem::path downloads_dir() const { return root / "downloads"; }
  std::filesystem::path logs_dir() const { return root / "logs"; }
  std::filesystem::path launcher_log() const { return logs_dir() / "launcher.log"; }
  std::filesystem::path settings_file() const { return root / "settings.json"; }

  // `apps/{app}/versions/{current}` when the pointer `current` holds a valid value and that
  // folder exists; `apps/{app}` in every other case. Reads the disk; never fails.
  std::filesystem::path current_version_dir(std::string_view app) const;

  // Creates `apps`, `backups`, `downloads` and `logs` (and the data root), in that order.
  // The first failure stops the sequence and is returned as `Io`.
  Result<void> ensure() const;
};

// The trimmed value of the pointer file `name` in `folder` when it is valid under the
// version-folder rule; nothing when missing, unreadable, not a regular file, not UTF-8 or
// invalid.
std::optional<std::string> read_pointer(const std::filesystem::path& folder, std::string_view name);

// Writes `value` (as given, no line feed) to `{name}.tmp` in `folder`, then renames it over
// `name`, so readers see the old or the new value; a link in the place of `name` is replaced,
// not followed. No temporary file stays after a failure.
Result<void> write_pointer(const std::filesystem::path& folder, std::string_view name, std::string_view value);

}  // namespace install::layout
