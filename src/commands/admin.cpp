/*
 * Asks the store-server app over loopback HTTP whether a first administrator can still be made,
 * and makes it. Both commands take the same path: find the data root, build the client options,
 * let `send` put the address together and run the request, then judge the status before the body.
 * `can_create_admin` turns an unusable answer into false, while `create_admin` gives each failure
 * its own text.
 */
#include "commands/admin.h"

#include "commands/suite.h"
#include "install/env_file.h"
#include "install/log.h"
#include "util/text.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>

namespace commands {

namespace {

constexpr std::uint16_t kDefaultPort = 8080;
constexpr std::string_view kRoute = "/auth/bootstrap-admin";

std::optional<std::uint16_t> port_number(std::string_view text) {
  text = util::trim(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  // Parsed into 32 bits so that 65536 arrives whole and fails the range test; a number too long
  // even for 32 bits makes `from_chars` report an error. The end test refuses leftovers: "+8080"
  // gives 8080, "80a" gives nothing.
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Works the address out anew for each request, so a changed `PORT` counts from the next call. The
// status is left to the callers, which read it differently.
util::Expected<util::http::Response, std::string> send(const std::string& method, const util::http::Options& options,
                                                       const install::layout::Suite& suite) {
  util::http::Request request;
  request.method = method;
  request.url = sarn_base_url(suite) + std::string(kRoute);
  request.options = options;
  return util::http::request(request);
}

}  // namespace

std::optional<AdminCredentials> AdminCredentials::parse(std::string_view body) {
  const auto value = util::json::parse_strict(body);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  // `value()` throws on a result that holds an error, so it relies on the object test above.
  const auto fields = util::json::Fields::of(*value).value();
  auto username = fields.string("username");
  auto pin = fields.string("pin");
  if (!username || !pin) {
    return std::nullopt;
  }
  return AdminCredentials{std::move(*username), std::move(*pin)};
}

util::json::Json AdminCredentials::to_json() const {
  util::json::Json object = util::json::Json::object();
  object["username"] = username;
  object["pin"] = pin;
  return object;
}

std::string sarn_base_url(const install::layout::Suite& suite) {
  const auto env = install::env_file::read_env(suite.app_env_file("pelto-sarn"));
  std::uint16_t port = kDefaultPort;
  if (const auto it = env.find("PORT"); it != env.end()) {
    // A `PORT` that is there but does not read as a port falls back just like a missing one.
    port = port_number(it->second).value_or(kDefaultPort);
  }
  return fmt::format("http://127.0.0.1:{}", port);
}

util::Expected<util::http::Options, std::string> http_client() {
  util::http::Options options;
  options.total_timeout = std::chrono::seconds(5);
  options.connect_timeout = std::chrono::seconds(5);
  options.loopback = true;
  options.follow_redirects = false;
  // A handle is built once here so that a client that cannot exist is told apart from a peer
  // that does not answer.
  if (auto handle = util::http::Easy::create("http://127.0.0.1/", options); !handle) {
    return std::unexpected(std::move(handle.error()));
  }
  return options;
}

util::Expected<bool, std::string> can_create_admin() {
  const auto suite = TRY(commands::suite());
  const auto options = TRY(http_client());
  const auto answer = send("GET", options, suite);
  // Tested before the body is parsed, so an error answer that happens to carry JSON with
  // `available` is not taken for a yes.
  if (!answer || answer->status < 200 || answer->status > 299) {
    return false;
  }
  const auto value = util::json::parse_strict(answer->body);
  if (!value || !value->is_object()) {
    return false;
  }
  const auto available = util::json::Fields::of(*value).value().boolean("available");
  return available.value_or(false);
}

util::Expected<AdminCredentials, std::string> create_admin() {
  const auto suite = TRY(commands::suite());
  const auto options = TRY(http_client());
  const auto answer = send("POST", options, suite);
  if (!answer) {
    return std::unexpected(std::string("O pelto-sarn não respondeu. Ele precisa estar em execução."));
  }
  // Has to stand before the general status test, which would otherwise answer 409 with the bare
  // number.
  if (answer->status == 409) {
    return std::unexpected(std::string("Esta instalação já tem usuário. O primeiro administrador só se cria uma vez."));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fmt::format("O pelto-sarn respondeu {}.", answer->status));
  }
  auto credentials = AdminCredentials::parse(answer->body);
  if (!credentials) {
    return std::unexpected(std::string("Resposta inesperada do pelto-sarn."));
  }
  // Written before the return, which moves the credentials away.
  install::log::write(suite, fmt::format("create_admin: administrador '{}' criado", credentials->username));
  return std::move(*credentials);
}

}  // namespace commands
