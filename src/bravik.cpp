/*
 * Works out the connector's loopback address: `base_url` asks `connector_port`, which finds the
 * folder through `data_dir`, reads the JSON file there and falls back to the default port at the
 * first step that gives nothing usable. Nothing is cached.
 */
#include "bravik.h"

#include "util/files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

namespace bravik {

namespace {

constexpr std::uint64_t kDefaultPort = 5000;

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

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
  // With exceptions off, malformed text parses to a discarded value, which is not an object
  // either, so this one test covers broken JSON and JSON of another shape.
  if (!value.is_object()) {
    return kDefaultPort;
  }
  const auto port = value.find("port");
  // A plain non-negative integer parses as unsigned; "8123.5", "8e3" and "-1" do not.
  if (port == value.end() || !port->is_number_unsigned()) {
    return kDefaultPort;
  }
  const auto number = port->get<std::uint64_t>();
  // The range is tested on all 64 bits, so 65536 gives 5000 instead of wrapping to port 0.
  return number >= 1 && number <= 65535 ? number : kDefaultPort;
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) {
    return std::filesystem::path(xdg) / "pelto-bravik";
  }
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / ".local/share/pelto-bravik";
  }
  return std::nullopt;
}

std::string base_url() { return fmt::format("http://127.0.0.1:{}", connector_port()); }

}  // namespace bravik
