/*
 * Finds the adb program among a list of folders, runs it as a child process with a time limit for
 * each run, and turns what it prints into device records or a Portuguese message. Each operation
 * has a short form that builds `Context::current()` and a full form that takes the context. The
 * full forms of `scan`, `install` and `restart` call `locate` first and run nothing when it finds
 * no adb. `scan` and `install` then bring the server up before their own adb command, while
 * `restart` stops it first. Output flows from `scan` into `parse_devices`, and from a failed
 * `install` into `explicar_falha`.
 */
#include "services/adb.h"

#include "install/process.h"
#include "util/env.h"
#include "util/spawn.h"
#include "util/text.h"
#include "util/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace adb {

namespace fs = std::filesystem;
using util::json::Json;

namespace {

// Shared by `install` and `restart`, which cannot work without adb; `scan` reports the same case
// as an empty result instead.
constexpr std::string_view kNaoEncontrado = "ADB não encontrado nesta máquina";

// The folders to look in, in search order. Places that are not absolute are left out.
std::vector<fs::path> search_dirs(const Context& context) {
  std::vector<fs::path> dirs;
  // Each source passes through this one filter, so a new search place must be added with `add`,
  // not pushed directly.
  const auto add = [&](const fs::path& dir) {
    if (dir.is_absolute()) {
      dirs.push_back(dir);
    }
  };
  if (context.launcher_dir) {
    add(*context.launcher_dir);
  }
  if (const auto path = util::env_value("PATH")) {
    std::string_view rest = *path;
    // The end test comes after `add` because the last entry has no colon behind it. "/a::/b"
    // yields "/a", an empty entry that `add` drops, and "/b".
    for (;;) {
      const auto colon = rest.find(':');
      add(fs::path(rest.substr(0, colon)));
      if (colon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* sdk : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    if (const auto root = util::env_value(sdk)) {
      add(fs::path(*root) / "platform-tools");
    }
  }
  // `or_else` must return the same optional type it is called on, so the lambda declares its
  // return type to turn the variable's text into a path.
  const auto home = util::home_folder(util::HomeFallback::kNone).or_else([]() -> std::optional<fs::path> {
    return util::env_value("USERPROFILE");
  });
  if (home) {
    const fs::path& h = *home;
    add(h / "platform-tools");
    add(h / "Library/Android/sdk/platform-tools");
    add(h / "Android/Sdk/platform-tools");
  }
  if (const auto local = util::env_value("LOCALAPPDATA")) {
    add(fs::path(*local) / "Android/Sdk/platform-tools");
  }
  for (const auto& dir : context.fixed_dirs) {
    add(dir);
  }
  return dirs;
}

// `path` lies inside `dir`, compared by whole components after lexical normalisation.
bool inside(const fs::path& path, const fs::path& dir) {
  // Empty components are dropped because a folder written with a final slash ends in one, which
  // would match nothing. "/opt/app/" becomes "/", "opt", "app": "/opt/app/adb" matches all three,
  // while "/opt/app2/adb" fails at the third, where a plain text prefix test would accept it.
  std::vector<fs::path> dir_parts;
  for (const auto& part : dir.lexically_normal()) {
    if (!part.empty()) {
      dir_parts.push_back(part);
    }
  }
  std::size_t matched = 0;
  for (const auto& part : path.lexically_normal()) {
    if (matched == dir_parts.size()) {
      break;
    }
    if (part.empty() || part != dir_parts[matched]) {
      return false;
    }
    ++matched;
  }
  // A path with fewer components than the folder ends the loop early and is not inside; a path
  // equal to the folder counts as inside.
  return matched == dir_parts.size();
}

// Splits at runs of white space and never yields an empty word; a blank line gives an empty list.
// The words are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_words(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::vector<std::string_view> words;
  for (;;) {
    const auto start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) {
      return words;
    }
    line.remove_prefix(start);
    const auto end = line.find_first_of(kSpace);
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) {
      return words;
    }
    line.remove_prefix(end);
  }
}

}  // namespace

Json to_json(const AdbDevice& device) {
  Json object = Json::object();
  object["serial"] = device.serial;
  object["state"] = device.state;
  object["model"] = device.model ? Json(*device.model) : Json(nullptr);
  return object;
}

Json to_json(const AdbScan& scan) {
  Json devices = Json::array();
  for (const auto& device : scan.devices) {
    devices.push_back(to_json(device));
  }
  Json object = Json::object();
  object["adbPath"] = scan.adb_path ? Json(*scan.adb_path) : Json(nullptr);
  object["bundled"] = scan.bundled;
  object["devices"] = std::move(devices);
  return object;
}

Context Context::current() {
  Context context;
  std::error_code ec;
  // A failed read leaves `launcher_dir` absent, so the search starts at PATH and no adb counts as
  // bundled. Only the parent folder is used, so the " (deleted)" that Linux appends to the link
  // once the executable is removed does not matter.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    context.launcher_dir = exe.parent_path();
  }
  return context;
}

std::optional<fs::path> locate() { return locate(Context::current()); }

std::optional<fs::path> locate(const Context& context) {
  for (const auto& dir : search_dirs(context)) {
    fs::path candidate = dir / "adb";
    // With an error code, a missing or unreadable folder just counts as having no adb and the
    // search goes on; the other overload would throw.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      return candidate;
    }
  }
  return std::nullopt;
}

void iniciar_servidor(const fs::path& adb_path, std::uint64_t timeout_ms) {
  util::ChildSpec command;
  command.argv = {adb_path.string(), "start-server"};
  // The server forked by this run outlives it and inherits these streams. On /dev/null it cannot
  // hold open a pipe that somebody reads to its end.
  command.out = util::Stream::null();
  command.err = util::Stream::null();
  auto child = util::spawn(command);
  if (!child) {
    return;
  }
  const auto ended = child->wait_ended_until(util::deadline_after(std::chrono::steady_clock::now(), timeout_ms));
  // Only a wait that worked and answered false means that time ran out. A child that ended, and a
  // wait that itself failed, both go on to the plain reap.
  if (ended && !*ended) {
    child->kill_group_and_reap();
    return;
  }
  (void)child->reap();
}

util::Expected<AdbScan, std::string> scan() { return scan(Context::current()); }

util::Expected<AdbScan, std::string> scan(const Context& context) {
  const auto adb_path = locate(context);
  if (!adb_path) {
    return AdbScan{};
  }
  // `adb devices` would start a missing server by itself; starting it beforehand gives the start
  // its own time limit and leaves the listing's limit for the listing.
  iniciar_servidor(*adb_path, context.start_server_timeout_ms);
  const auto listed =
      install::process::run_with_options(adb_path->string(), {"devices", "-l"}, {}, context.devices_timeout_ms);
  if (!listed) {
    return std::unexpected(listed.error().display());
  }
  AdbScan result;
  result.adb_path = util::utf8_lossy(adb_path->string());
  // The comparison is lexical, so an adb reached through a symbolic link in the launcher's folder
  // still counts as bundled, wherever the link points.
  result.bundled = context.launcher_dir && inside(*adb_path, *context.launcher_dir);
  result.devices = parse_devices(listed->stdout_text);
  return result;
}

// For example, "ABC123 device usb:1-1 model:Pixel_7" gives serial "ABC123", state "device" and
// model "Pixel 7".
std::vector<AdbDevice> parse_devices(std::string_view listing) {
  std::vector<AdbDevice> devices;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = util::trim(listing.substr(0, end));
    // The text moves past this line before any `continue` below; otherwise a skipped line would be
    // read again forever.
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (line.empty() || line.starts_with("List of devices") || line.starts_with('*')) {
      continue;
    }
    const auto words = split_words(line);
    if (words.empty()) {
      continue;
    }
    AdbDevice device;
    device.serial = words[0];
    std::size_t rest = 1;
    // This state is two words followed by free text, so taking the second word would give "no".
    // The whole line is searched instead, and `rest` stays at 1 because the state has no fixed
    // length.
    if (line.find("no permissions") != std::string_view::npos) {
      device.state = "no-permissions";
    } else {
      if (words.size() < 2) {
        continue;
      }
      device.state = words[1];
      rest = 2;
    }
    // The search starts after the words already used, so a serial that begins with "model:" is not
    // mistaken for the field.
    const auto model = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(rest), words.end(),
                                    [](std::string_view word) { return word.starts_with("model:"); });
    if (model != words.end()) {
      std::string text(model->substr(std::string_view("model:").size()));
      std::replace(text.begin(), text.end(), '_', ' ');
      device.model = std::move(text);
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

util::Expected<void, std::string> install(const std::string& serial, const fs::path& apk_path) {
  return install(Context::current(), serial, apk_path);
}

util::Expected<void, std::string> install(const Context& context, const std::string& serial, const fs::path& apk_path) {
  const auto adb_path = locate(context);
  if (!adb_path) {
    return std::unexpected(std::string(kNaoEncontrado));
  }
  std::error_code ec;
  if (!fs::is_regular_file(apk_path, ec)) {
    return std::unexpected(fmt::format("o arquivo {} não existe mais", apk_path.string()));
  }
  // adb must neither read a path that starts with "-" as an option nor resolve it anew.
  const fs::path absolute = fs::absolute(apk_path, ec);
  if (ec) {
    return std::unexpected(install::InstallError::io(ec).display());
  }
  iniciar_servidor(*adb_path, context.start_server_timeout_ms);
  // "-s" is a global option and must come before the subcommand. "-r" replaces an app that is
  // already installed and keeps its data.
  const auto ran = install::process::run_with_options(
      adb_path->string(), {"-s", serial, "install", "-r", absolute.string()}, {}, context.install_timeout_ms);
  if (!ran) {
    return std::unexpected(ran.error().display());
  }
  // adb may explain a failure on either stream. The line feed keeps the end of one from joining
  // the start of the other, which matters when `explicar_falha` falls back to a single line.
  const std::string output = ran->stdout_text + "\n" + ran->stderr_text;
  // Both signs are required because some adb versions exit with 0 even though the device refused
  // the package.
  if (ran->code == 0 && output.find("Success") != std::string::npos) {
    return {};
  }
  return std::unexpected(explicar_falha(output));
}

std::string explicar_falha(std::string_view output) {
  struct Falha {
    std::string_view marker;
    std::string_view message;
  };
  // The first marker found wins, so order matters: the specific INSTALL_FAILED codes stand before
  // "unauthorized" and "not found", which are ordinary words that could also appear beside a code.
  static constexpr Falha kFalhas[] = {
      {"INSTALL_FAILED_UPDATE_INCOMPATIBLE",
       "O aparelho já tem este app com outra assinatura. Desinstale o app do aparelho e tente de novo."},
      {"INSTALL_FAILED_VERSION_DOWNGRADE", "O aparelho já tem uma versão mais nova deste app."},
      {"INSTALL_FAILED_INSUFFICIENT_STORAGE", "Não há espaço livre suficiente no aparelho."},
      {"INSTALL_FAILED_USER_RESTRICTED",
       "O aparelho recusou a instalação. Confirme na tela dele; em aparelhos Xiaomi, ative também \"Instalar via "
       "USB\" nas opções do desenvolvedor."},
      {"INSTALL_FAILED_OLDER_SDK",
       "A versão do Android deste aparelho é antiga demais. Os apps Pelto precisam do Android 8.0 ou superior."},
      {"unauthorized",
       "O aparelho ainda não autorizou este computador. Desbloqueie a tela e toque em Permitir na pergunta de "
       "depuração USB."},
      {"not found", "O aparelho foi desconectado. Confira o cabo e tente de novo."},
  };
  for (const auto& falha : kFalhas) {
    if (output.find(falha.marker) != std::string_view::npos) {
      return std::string(falha.message);
    }
  }
  // An unlisted failure shows adb's own words: "Performing Streamed Install" followed by "Failure
  // [INSTALL_FAILED_INVALID_APK]" yields the second line.
  if (const auto line = install::process::last_meaningful_line(std::string(output))) {
    return std::string(util::trim(*line));
  }
  return "o ADB não conseguiu instalar o app";
}

util::Expected<void, std::string> restart() { return restart(Context::current()); }

util::Expected<void, std::string> restart(const Context& context) {
  const auto adb_path = locate(context);
  if (!adb_path) {
    return std::unexpected(std::string(kNaoEncontrado));
  }
  // A server that will not stop is no reason not to try the start.
  (void)install::process::run_with_options(adb_path->string(), {"kill-server"}, {}, context.kill_server_timeout_ms);
  // Success therefore means only that adb was found and both runs were tried; whether the server
  // came up shows in the next `scan` or `install`.
  iniciar_servidor(*adb_path, context.start_server_timeout_ms);
  return {};
}

}  // namespace adb
