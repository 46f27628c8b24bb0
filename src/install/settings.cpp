#include "install/settings.h"

#include "install/secret.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>

namespace install::settings {

namespace {

using util::json::Json;

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<Settings> parse(std::string_view text) {
  const auto value = util::json::parse_strict(text);
  if (!value) {
    return std::nullopt;
  }
  const auto fields = util::json::Fields::of(*value);
  if (!fields) {
    return std::nullopt;
  }
  auto branch = fields->optional_string("customerCompanyBranchId");
  auto machine = fields->optional_string("machineId");
  auto running = fields->optional_string_list("shouldBeRunning");
  auto download_dir = fields->optional_string("lastDownloadDir");
  auto no_auto_update = fields->optional_boolean("disableBravikAutoUpdate");
  if (!branch || !machine || !running || !download_dir || !no_auto_update) {
    return std::nullopt;
  }
  return Settings{
      .customer_company_branch_id = std::move(*branch),
      .machine_id = std::move(*machine),
      .should_be_running = std::move(*running).value_or(std::vector<std::string>{}),
      .last_download_dir = std::move(*download_dir),
      .disable_bravik_auto_update = no_auto_update->value_or(false),
  };
}

// 32 lowercase hex characters that depend on `seed`. The digest only spreads the seed over
// the identifier; should OpenSSL fail to give it (an allocation failure), random bytes from
// the system serve the same purpose, and as a last resort the seed's own changing tail.
std::string hex32_from_seed(std::string_view seed) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr) == 1 && length >= 16) {
    return util::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), 16));
  }
  if (auto random = secret::random_hex(16)) {
    return std::move(*random);
  }
  std::string hex = util::hex_lower(seed);
  if (hex.size() < 32) {
    hex.insert(0, 32 - hex.size(), '0');
  }
  return hex.substr(hex.size() - 32);
}

}  // namespace

std::string serialize(const Settings& settings) {
  Json object = Json::object();
  object["customerCompanyBranchId"] = optional_text(settings.customer_company_branch_id);
  object["machineId"] = optional_text(settings.machine_id);
  object["shouldBeRunning"] = Json::array();
  for (const auto& app : settings.should_be_running) {
    object["shouldBeRunning"].push_back(app);
  }
  object["lastDownloadDir"] = optional_text(settings.last_download_dir);
  object["disableBravikAutoUpdate"] = settings.disable_bravik_auto_update;
  return util::json::pretty(object);
}

Settings Settings::load(const layout::Suite& suite) {
  const auto text = util::read_file(suite.settings_file(), util::kOwnSmallFile);
  if (!text) {
    return {};
  }
  return parse(*text).value_or(Settings{});
}

Result<void> Settings::save(const Settings& settings, const layout::Suite& suite) {
  if (auto ensured = suite.ensure(); !ensured) {
    return ensured;
  }
  // Through `settings.json.tmp`.
  if (auto written = util::replace_file(suite.settings_file(), serialize(settings)); !written) {
    return fail(InstallError::io(written.error()));
  }
  return {};
}

void Settings::mark_running(std::string_view app) {
  if (std::ranges::find(should_be_running, app) != should_be_running.end()) {
    return;
  }
  should_be_running.emplace_back(app);
}

void Settings::mark_stopped(std::string_view app) { std::erase(should_be_running, app); }

std::string Settings::ensure_machine_id() {
  if (machine_id) {
    return *machine_id;
  }
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto mono = std::chrono::steady_clock::now().time_since_epoch();
  const std::string seed = fmt::format("{}-{}-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
                                       ::getpid(), std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count());
  machine_id = machine_id_from_seed(seed);
  return *machine_id;
}

std::string machine_id_from_seed(std::string_view seed) {
  const std::string h = hex32_from_seed(seed);
  return fmt::format("{}-{}-4{}-a{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3), h.substr(17, 3),
                     h.substr(20, 12));
}

std::unique_lock<std::mutex> write_guard() {
  static std::mutex lock;
  return std::unique_lock(lock);
}

}  // namespace install::settings
