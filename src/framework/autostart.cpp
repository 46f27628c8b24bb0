#include "framework/autostart.h"

#include "util/env.h"
#include "util/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace framework {

namespace {

namespace fs = std::filesystem;

// One argument of an Exec line: quoted when it holds a character the entry format reserves,
// with "%" doubled either way (it starts field codes).
std::string exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string escaped;
  bool quote = arg.empty();
  for (const char c : arg) {
    if (kReserved.find(c) != std::string_view::npos) {
      quote = true;
    }
  }
  for (const char c : arg) {
    if (c == '%') {
      escaped += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      // A quoted backslash is written as two, and the entry format's own escaping doubles
      // every backslash again.
      escaped += c == '\\' ? "\\\\\\\\" : std::string("\\\\") + c;
    } else {
      escaped += c;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

}  // namespace

util::Expected<fs::path, std::string> AutostartManager::entry_path() const {
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else {
    const auto home = util::home_folder(util::HomeFallback::kUserDatabase);
    if (!home) {
      return std::unexpected(std::string("pasta pessoal do usuário desconhecida"));
    }
    config = *home / ".config";
  }
  return config / "autostart" / (settings_.app_name + ".desktop");
}

util::Expected<bool, std::string> AutostartManager::is_enabled() const {
  const fs::path path = TRY(entry_path());
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    return false;
  }
  return std::unexpected(util::last_error().message());
}

std::string AutostartManager::entry_text() const {
  std::string exec = exec_argument(settings_.executable.string()) + " ";
  for (std::size_t i = 0; i < settings_.args.size(); ++i) {
    exec += (i == 0 ? "" : " ") + exec_argument(settings_.args[i]);
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={0}\nComment={0}startup script\nExec={1}\n"
      "StartupNotify=false\nTerminal=false\n",
      settings_.app_name, exec);
}

util::Expected<void, std::string> AutostartManager::enable() const {
  const fs::path path = TRY(entry_path());
  if (settings_.executable.string().find('\n') != std::string::npos) {
    return std::unexpected(std::string("caminho do programa com quebra de linha"));
  }
  if (::mkdir(path.parent_path().c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(util::last_error().message());
  }
  const auto written = util::replace_file(path, path.string() + ".tmp", entry_text(), 0644);
  if (!written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

}  // namespace framework
