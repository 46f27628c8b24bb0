#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace framework {

// Start at login through a desktop entry in the user's autostart folder. The entry is the file
// "{app_name}.desktop" in `autostart` inside the configuration folder: `$XDG_CONFIG_HOME` when
// that is set to an absolute path, else `.config` in the home folder (`HOME`, or the user
// database's entry when `HOME` is unset or empty). Reads and writes the disk only; any thread.
class AutostartManager {
 public:
  struct Settings {
    std::string app_name;
    // The program started at login: the program's executable.
    std::filesystem::path executable;
    std::vector<std::string> args;
  };

  explicit AutostartManager(Settings settings) : settings_(std::move(settings)) {}

  // Where the entry lives, or the reason no home folder could be found.
  util::Expected<std::filesystem::path, std::string> entry_path() const;

  // True when the entry file exists (whatever it holds).
  util::Expected<bool, std::string> is_enabled() const;

  // Writes the entry: creates the `autostart` folder when it is missing (that folder only,
  // never its parents), then replaces the file through a temporary file and a rename. The
  // group "[Desktop Entry]" holds, in this order, Type=Application, Version=1.0,
  // Name={app_name}, Comment={app_name}startup script, Exec={executable} followed by a space
  // and the arguments, StartupNotify=false and Terminal=false. A path with characters that
  // the entry format reserves is quoted as that format asks. Fails with the system's text.
  util::Expected<void, std::string> enable() const;

  // The entry's text, as `enable` writes it.
  std::string entry_text() const;

 private:
  Settings settings_;
};

}  // namespace framework
