/*
 * Talks to the connector over loopback HTTP, finding its port and admin token in files under one
 * data folder. Both requests build their address from the port file, share one set of transport
 * options and accept the same range of statuses. Nothing is cached between calls, so a connector
 * that comes back on another port is found by the next call. Failures come back as an empty
 * optional or false, without a reason.
 */
#include "services/bravik.h"

#include "services/bravik_detail.h"
#include "util/env.h"
#include "util/files.h"
#include "util/http.h"
#include "util/json.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace bravik {

namespace {

constexpr std::uint64_t kDefaultPort = 5000;

std::uint64_t connector_port() {
  const auto folder = data_dir();
  if (!folder) {
    return kDefaultPort;
  }
  const auto text = util::read_file(*folder / "local-api.json");
  if (!text) {
    return kDefaultPort;
  }
  // The connector writes this file; it is read leniently and only `port` matters.
  const auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text yields a discarded value, which is not an object either,
  // so broken JSON and a top-level array both end here.
  if (!value.is_object()) {
    return kDefaultPort;
  }
  const auto port = value.find("port");
  // A plain non-negative integer parses as unsigned; "8123.5", "8e3" and "-1" do not.
  if (port == value.end() || !port->is_number_unsigned()) {
    return kDefaultPort;
  }
  const auto number = port->get<std::uint64_t>();
  // The range is checked at 64 bits, before any narrowing: 65537 gives 5000 instead of wrapping to
  // port 1, and 0 gives 5000 too.
  return number >= 1 && number <= 65535 ? number : kDefaultPort;
}

util::http::Options loopback_options(std::chrono::milliseconds timeout) {
  util::http::Options options;
  options.total_timeout = timeout;
  options.connect_timeout = timeout;
  options.loopback = true;
  // The connector answers on 127.0.0.1 and has no reason to send anyone elsewhere; a
  // redirect is taken as a failed request, so nothing (the admin token least of all)
  // follows it off the machine.
  options.follow_redirects = false;
  return options;
}

// With redirects not followed, a 302 arrives here as it is and counts as failure, while 204
// passes.
bool succeeded(long status) { return status >= 200 && status <= 299; }

}  // namespace

util::Expected<Health, std::string> detail::parse_health(std::string_view body) {
  const util::json::Json value = TRY(util::json::parse_strict(body));
  const auto fields = TRY(util::json::Fields::of(value));
  Health health;
  health.status = TRY(fields.string("status"));
  if (fields.has("version")) {
    health.version = TRY(fields.string("version"));
  }
  // A missing `busy` reads as false, but one of the wrong type leaves through TRY with an error.
  health.busy = TRY(fields.optional_boolean("busy")).value_or(false);
  return health;
}

std::optional<std::filesystem::path> data_dir() {
  if (const auto xdg = util::env_value("XDG_DATA_HOME")) {
    return std::filesystem::path(*xdg) / "pelto-bravik";
  }
  if (const auto home = util::home_folder(util::HomeFallback::kNone)) {
    return *home / ".local/share/pelto-bravik";
  }
  return std::nullopt;
}

std::string base_url() { return fmt::format("http://127.0.0.1:{}", connector_port()); }

std::optional<Health> health(std::chrono::milliseconds timeout) {
  util::http::Request request;
  request.url = base_url() + "/health";
  request.options = loopback_options(timeout);
  const auto response = util::http::request(request);
  if (!response || !succeeded(response->status)) {
    return std::nullopt;
  }
  auto health = detail::parse_health(response->body);
  // The parser's error text is dropped here, so callers can't tell a malformed answer from an
  // unreachable connector.
  return health ? std::optional(std::move(*health)) : std::nullopt;
}

bool request_shutdown(std::chrono::milliseconds timeout) {
  // Unlike `health`, which falls back to the default port, this needs the folder for the token.
  const auto folder = data_dir();
  if (!folder) {
    return false;
  }
  const std::string url = base_url() + "/admin/shutdown";
  const auto token = util::read_file(*folder / "admin.token");
  if (!token) {
    return false;
  }
  util::http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::string();
  // Trimming keeps a final line feed in the token file out of the header line.
  request.headers = {fmt::format("Authorization: Bearer {}", util::trim(*token))};
  request.options = loopback_options(timeout);
  const auto response = util::http::request(request);
  return response && succeeded(response->status);
}

}  // namespace bravik
