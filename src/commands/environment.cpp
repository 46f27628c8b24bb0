/*
 * Prepares what an install needs around it: entries in the app's `.env`, room on the disk, a
 * folder for downloads and the connector's drivers. `ensure_app_environment` branches on the app's
 * name: the store server gets a running database and its secrets, two other apps get the store
 * server's address, the rest nothing. It fills only what is absent, so a repeated run keeps
 * earlier values. `install_driver` depends on the running local API, which gives it the target
 * folder and is told the outcome.
 */
#include "commands/environment.h"
#include "commands/environment_detail.h"

#include "commands/machine/machine.h"
#include "commands/suite.h"
#include "install/env_file.h"
#include "install/log.h"
#include "install/postgres.h"
#include "install/runtime.h"
#include "install/secret.h"
#include "install/settings.h"
#include "services/drivers.h"
#include "services/local_api.h"
#include "services/supervise.h"
#include "util/env.h"
#include "util/files.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <map>

namespace commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoreServer = "pelto-sarn";
constexpr std::array<std::string_view, 3> kStoreSecrets = {"JWT_SECRET", "CUSTOMER_JWT_SECRET",
                                                           "INTEGRATIONS_SECRET_KEY"};
// Added on top of the estimate in `ensure_disk_space`, so even a size of 0 asks for 500 MB free.
constexpr std::uint64_t kReserveMb = 500;

// A key counts as there only with a value that holds more than blanks: an empty secret would
// leave the app without one, so it is filled like a missing one.
bool has_value(const std::map<std::string, std::string>& env, std::string_view key) {
  const auto it = env.find(std::string(key));
  return it != env.end() && !util::trim(it->second).empty();
}

// The database comes first and a failure there returns at once, so secrets are written only after
// the cluster runs or the app's database is provisioned. With a `DATABASE_URL` in place the
// cluster just has to be up; nothing is provisioned again.
util::Expected<void, std::string> ensure_store_environment(const install::layout::Suite& suite, std::string_view app) {
  const fs::path file = suite.app_env_file(app);
  const auto env = install::env_file::read_env(file);
  if (has_value(env, "DATABASE_URL")) {
    if (auto running = install::postgres::ensure_running(suite); !running) {
      return std::unexpected(running.error().display());
    }
  } else if (auto provisioned = install::postgres::provision(suite, app); !provisioned) {
    return std::unexpected(provisioned.error().display());
  }

  // Collects only the secrets without a value, and one update after the loop writes them together.
  // If the random source fails halfway, the file has not received part of the set.
  std::map<std::string, std::string> made;
  for (const auto key : kStoreSecrets) {
    if (has_value(env, key)) {
      continue;
    }
    auto value = install::secret::random_hex(32);
    if (!value) {
      return std::unexpected(value.error().display());
    }
    made.emplace(key, std::move(*value));
  }
  if (made.empty()) {
    return {};
  }
  if (auto written = install::env_file::upsert_env(file, made); !written) {
    return std::unexpected(written.error().display());
  }
  return {};
}

util::Expected<void, std::string> ensure_sarn_url(const install::layout::Suite& suite, std::string_view app) {
  const fs::path file = suite.app_env_file(app);
  // An address already there, from an earlier run or from the operator, is kept.
  if (install::env_file::has_key(file, "SARN_URL")) {
    return {};
  }
  const auto address = supervise::callback_base_url(suite, kStoreServer);
  // Answers success on purpose: a machine without a network address can still go on, and the log
  // says that the operator has to fill the key in.
  if (!address) {
    install::log::write(suite, "ensure_sarn_url: sem endereço de rede — SARN_URL fica para o operador");
    return {};
  }
  if (auto written = install::env_file::upsert_env(file, {{"SARN_URL", *address}}); !written) {
    return std::unexpected(written.error().display());
  }
  install::log::write(suite, fmt::format("ensure_sarn_url: SARN_URL={}", *address));
  return {};
}

std::optional<fs::path> user_download_dir(const fs::path& home) {
  fs::path config;
  // Only an absolute path counts; a relative one would depend on the process's working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else {
    config = home / ".config";
  }
  const auto text = util::read_file(config / "user-dirs.dirs");
  if (!text) {
    return std::nullopt;
  }
  return detail::xdg_download_dir(*text, home);
}

}  // namespace

util::Expected<void, std::string> ensure_app_environment(const install::layout::Suite& suite, std::string_view app) {
  if (app == kStoreServer) {
    return ensure_store_environment(suite, app);
  }
  if (app == "pelto-bravik" || app == "pelto-quillet") {
    return ensure_sarn_url(suite, app);
  }
  return {};
}

util::Expected<void, std::string> ensure_disk_space(std::uint64_t needed_bytes) {
  const auto suite = TRY(commands::suite());
  const auto free = machine::free_mb(suite.root);
  // Free space that cannot be measured does not stop the install; only a known shortage does.
  if (!free) {
    return {};
  }
  // The shift turns bytes into whole MB, rounded down: 209715200 bytes give 200, so the need is
  // 200 * 3 + 500 = 1100 MB. Shifting before multiplying also keeps the product from overflowing.
  const std::uint64_t need = (needed_bytes >> 20) * 3 + kReserveMb;
  if (*free >= need) {
    return {};
  }
  std::string text = fmt::format("espaço insuficiente: a instalação precisa de cerca de {} MB e há {} MB livres em {}",
                                 need, *free, util::utf8_lossy(suite.root.string()));
  install::log::write(suite, text);
  return std::unexpected(std::move(text));
}

util::Expected<std::optional<std::uint64_t>, std::string> disk_free_mb() {
  const auto suite = TRY(commands::suite());
  return machine::free_mb(suite.root);
}

// Tries three places in order: the last folder used, the download folder of the desktop's
// settings, then the home folder itself. An unknown data root only skips the first; an unknown
// home is the one error.
util::Expected<std::string, std::string> download_folder(const AppHandle& /*app*/) {
  if (const auto suite = commands::suite()) {
    const auto settings = install::settings::Settings::load(*suite);
    std::error_code ec;
    // The form with an error code does not throw, so a saved folder that has vanished or cannot be
    // examined just leads on to the next choice.
    if (settings.last_download_dir && fs::is_directory(*settings.last_download_dir, ec)) {
      return *settings.last_download_dir;
    }
  }
  const auto home = util::home_folder(util::HomeFallback::kUserDatabase);
  if (!home) {
    return std::unexpected(std::string("pasta de downloads desconhecida"));
  }
  if (const auto downloads = user_download_dir(*home)) {
    return util::utf8_lossy(downloads->string());
  }
  return util::utf8_lossy(home->string());
}

// Gives the names in the order of `ALL`, the same ones `common::runtime_named` matches.
std::vector<std::string> runtime_platforms() {
  std::vector<std::string> names;
  names.reserve(install::runtime::ALL.size());
  for (const auto* runtime : install::runtime::ALL) {
    names.emplace_back(runtime->artifact);
  }
  return names;
}

util::Expected<void, std::string> install_driver(const AppHandle& app, const std::string& package,
                                                 const std::string& target, const std::string& url,
                                                 const std::string& sha256,
                                                 const std::optional<std::string>& signature) {
  const auto suite = TRY(commands::suite());
  local_api::LocalApi* api = local_api::ATUAL.get();
  // Without the API there is no connector folder to install into and nobody to tell, so this
  // returns before anything is logged or fetched.
  if (api == nullptr) {
    return std::unexpected(std::string("API local do launcher não está de pé"));
  }
  install::log::write(suite, fmt::format("install_driver {} {}", package, target));
  // The flag is new and not in the `CancelFlags` registry, so cancelling by name does not reach a
  // driver install.
  const install::download::Progress progress{{}, std::make_shared<std::atomic<bool>>(false)};
  const auto installed =
      drivers::install(api->connector_dir(), suite.downloads_dir(), package, target,
                       install::download::ArtifactSpec{url, sha256, signature, app.artifact_public_key}, progress);
  // Stands ahead of the error return so that one call reports both outcomes; placed after it, a
  // failed install would go unreported.
  api->finalizar(package, target, installed.has_value());
  if (!installed) {
    std::string text = installed.error().display();
    install::log::write(suite, fmt::format("  driver {} FALHOU: {}", package, text));
    return std::unexpected(std::move(text));
  }
  install::log::write(suite,
                      fmt::format("  driver {} instalado em {}", package, util::utf8_lossy(installed->string())));
  return {};
}

// Reports a failure without running an install; does nothing when no local API is up.
void driver_failed(const std::string& package, const std::string& target) {
  if (local_api::LocalApi* api = local_api::ATUAL.get()) {
    api->finalizar(package, target, false);
  }
}

namespace detail {

// Works on the text of `user-dirs.dirs`, not on the file. With the home folder /home/u, the line
// XDG_DOWNLOAD_DIR="$HOME/Baixados" gives /home/u/Baixados.
std::optional<fs::path> xdg_download_dir(std::string_view user_dirs, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::optional<std::string> value;
  // Runs through to the end because a later assignment replaces an earlier one, as in a shell. A
  // line commented out with # does not start with the key and is passed over.
  for (const auto raw : util::split_lines(user_dirs)) {
    const auto line = util::trim(raw);
    if (line.starts_with(kKey)) {
      value = std::string(line.substr(kKey.size()));
    }
  }
  if (!value) {
    return std::nullopt;
  }
  std::string text = *value;
  // The size test keeps a lone quote from counting as both ends, where `size() - 2` would wrap
  // around.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  std::string folder;
  if (text == "$HOME" || text.starts_with("$HOME/")) {
    // 5 is the length of "$HOME", so "$HOME/x" becomes the home folder followed by "/x". The test
    // above wants the slash or the end, so "$HOMEx" is not expanded and, not being absolute, gives
    // nothing.
    folder = home.string() + text.substr(5);
  } else if (text.starts_with('/')) {
    folder = text;
  } else {
    return std::nullopt;
  }
  // Used for the comparison only; the folder is returned as written. "/home/u//" and "/home/u"
  // come out equal, and the size test leaves the root "/" whole.
  const auto without_end_slash = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    }
    return fs::path(path).lexically_normal();
  };
  // In this file, a folder set to the home folder itself means that it is switched off, so it
  // counts as not set.
  if (without_end_slash(folder) == without_end_slash(home.string())) {
    return std::nullopt;
  }
  return fs::path(folder);
}

}  // namespace detail

}  // namespace commands
