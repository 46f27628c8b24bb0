#include "services/local_api.h"

#include "install/secret.h"
#include "services/drivers.h"
#include "services/local_api/server.h"
#include "util/files.h"
#include "util/json.h"
#include "util/net.h"
#include "util/panic.h"
#include "util/result.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>

namespace local_api {

namespace fs = std::filesystem;
using util::json::Json;

Slot ATUAL;

namespace {

constexpr std::string_view kReady = "ready";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kFailed = "failed";

// The server of the running API. Like the API it lives until the process ends: its threads
// are never joined, so it is never destroyed.
Server* serving = nullptr;

// A result whose error is the operating system's text, for `start`'s errors.
template <class T>
util::Expected<T, std::string> with_text(std::expected<T, std::error_code> result) {
  if (!result) {
    return std::unexpected(result.error().message());
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

struct Listener {
  util::UniqueFd fd;
  std::uint16_t port = 0;
};

util::Expected<Listener, std::string> listen_loopback() {
  auto fd = TRY(with_text(util::listen_loopback(0)));
  const auto port = TRY(with_text(util::bound_port(fd.get())));
  return Listener{std::move(fd), port};
}

util::Expected<void, std::string> write_local_api_json(const fs::path& data_root, const std::string& token,
                                                       const std::string& url) {
  // On a new machine the data root may not exist yet; the connector still needs this file.
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  Json file = Json::object();
  file["token"] = token;
  file["url"] = url;
  // The file holds the bearer token: it is created 0600 before its first byte, and a reader
  // sees the old or the new content, never a partial one.
  return with_text(util::replace_file(data_root / "local-api.json", data_root / "local-api.json.tmp",
                                      util::json::pretty(file), 0600));
}

}  // namespace

LocalApi::LocalApi(std::string url, std::string token, fs::path connector_dir, OnEnsure on_ensure)
    : url_(std::move(url)),
      token_(std::move(token)),
      credential_("Bearer " + token_),
      connector_dir_(std::move(connector_dir)),
      on_ensure_(std::move(on_ensure)) {}

bool LocalApi::accepts(std::string_view credential) const {
  if (credential.size() != credential_.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < credential_.size(); ++i) {
    difference |= static_cast<unsigned char>(credential[i] ^ credential_[i]);
  }
  return difference == 0;
}

std::string_view LocalApi::ensure(const std::string& package, const std::string& target) {
  if (drivers::is_installed(connector_dir_, package, target)) {
    return kReady;
  }
  switch (jobs_.claim(Jobs::key(package, target), Clock::now())) {
    case Jobs::Claim::failed:
      return kFailed;
    case Jobs::Claim::downloading:
      return kDownloading;
    case Jobs::Claim::created:
      break;
  }
  if (on_ensure_) {
    try {
      on_ensure_(package, target);
    } catch (...) {
      // The job stays running; the 600-second rule ends it.
      util::panic::report(fmt::format("API local: {}", util::panic::describe(std::current_exception())));
    }
  }
  return kDownloading;
}

void LocalApi::finalizar(const std::string& package, const std::string& target, bool ok) {
  jobs_.finish(Jobs::key(package, target), ok);
}

util::Expected<void, std::string> start(const fs::path& data_root, fs::path connector_dir, OnEnsure on_ensure) {
  // Serialises concurrent starts, so the slot check below and the final set cannot race.
  static std::mutex starting;
  const std::lock_guard lock(starting);
  if (ATUAL.get() != nullptr) {
    return std::unexpected(std::string("a API local já foi iniciada"));
  }

  auto listener = TRY(listen_loopback());
  auto token = install::secret::random_hex(32);
  if (!token) {
    return std::unexpected(token.error().display());
  }
  std::string url = fmt::format("http://127.0.0.1:{}", listener.port);
  TRY(write_local_api_json(data_root, *token, url));

  auto api =
      std::make_unique<LocalApi>(std::move(url), std::move(*token), std::move(connector_dir), std::move(on_ensure));
  // Returns once the event loops run: the slot is set only then.
  auto server = TRY(Server::create(std::move(listener.fd), *api));
  serving = server.release();
  ATUAL.set(api.release());
  return {};
}

std::optional<std::pair<std::string, std::string>> ambiente() {
  const LocalApi* api = ATUAL.get();
  if (api == nullptr) {
    return std::nullopt;
  }
  return std::pair{api->url(), api->token()};
}

}  // namespace local_api
