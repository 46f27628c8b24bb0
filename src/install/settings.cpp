/*
 * Converts the settings record to and from JSON text and makes the machine identifier stored in
 * it. Loading turns a failed read or parse into a default record, while saving reports its
 * failures. The edits touch only the record in memory, so a change lasts only when the caller
 * loads, edits and saves in that order, holding the write guard from before the load.
 */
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

// The first failing field ends the parse with its error, so a half-filled record never reaches
// `load`. An absent list becomes an empty one and an absent flag becomes false.
util::Expected<Settings, std::string> parse(std::string_view text) {
  const Json value = TRY(util::json::parse_strict(text));
  const auto fields = TRY(util::json::Fields::of(value));
  Settings settings;
  settings.customer_company_branch_id = TRY(fields.optional_string("customerCompanyBranchId"));
  settings.machine_id = TRY(fields.optional_string("machineId"));
  settings.should_be_running = TRY(fields.optional_string_list("shouldBeRunning")).value_or(std::vector<std::string>{});
  settings.last_download_dir = TRY(fields.optional_string("lastDownloadDir"));
  settings.disable_bravik_auto_update = TRY(fields.optional_boolean("disableBravikAutoUpdate")).value_or(false);
  return settings;
}

// 32 lowercase hex characters that depend on `seed`. The digest only spreads the seed over
// the identifier; should OpenSSL fail to give it (an allocation failure), random bytes from
// the system serve the same purpose, and as a last resort the seed's own changing tail.
std::string hex32_from_seed(std::string_view seed) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 gives 32 bytes; the first 16 are enough for 32 hex characters.
  if (EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr) == 1 && length >= 16) {
    return util::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), 16));
  }
  if (auto random = secret::random_hex(16)) {
    return std::move(*random);
  }
  // Two hex characters per byte make this the last 16 bytes of the seed. A shorter seed is padded
  // on the left: "ab" becomes 28 zeros followed by "6162".
  std::string hex = util::hex_lower(seed);
  if (hex.size() < 32) {
    hex.insert(0, 32 - hex.size(), '0');
  }
  return hex.substr(hex.size() - 32);
}

}  // namespace

std::string serialize(const Settings& settings) {
  Json object = Json::object();
  object["customerCompanyBranchId"] = util::json::or_null(settings.customer_company_branch_id);
  object["machineId"] = util::json::or_null(settings.machine_id);
  object["shouldBeRunning"] = Json::array();
  for (const auto& app : settings.should_be_running) {
    object["shouldBeRunning"].push_back(app);
  }
  object["lastDownloadDir"] = util::json::or_null(settings.last_download_dir);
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
  // A file larger than `load` reads would read back as the defaults, losing the machine id
  // and every other field: such a record is refused and the old file kept.
  const std::string text = serialize(settings);
  if (text.size() > util::kOwnSmallFile.max_bytes) {
    return fail(InstallError::io(fmt::format("{}: {}", suite.settings_file().string(),
                                             util::make_error_code(util::FileError::kTooLarge).message())));
  }
  // The folders must exist before the temporary file can be created in the data root.
  if (auto ensured = suite.ensure(); !ensured) {
    return ensured;
  }
  // Through `settings.json.tmp`.
  if (auto written = util::replace_file(suite.settings_file(), text); !written) {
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
  // The monotonic count stands last, so it falls in the tail that `hex32_from_seed` keeps when it
  // has neither a digest nor random bytes.
  const std::string seed = fmt::format("{}-{}-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(),
                                       ::getpid(), std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count());
  machine_id = machine_id_from_seed(seed);
  return *machine_id;
}

std::string machine_id_from_seed(std::string_view seed) {
  const std::string h = hex32_from_seed(seed);
  // Characters 12 and 16 of h are dropped for the fixed "4" and "a", which mark the UUID version
  // and variant. With h "0123456789abcdef0123456789abcdef" the result is
  // "01234567-89ab-4def-a123-456789abcdef".
  return fmt::format("{}-{}-4{}-a{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3), h.substr(17, 3),
                     h.substr(20, 12));
}

std::unique_lock<std::mutex> write_guard() {
  // Being static, the mutex is made once, on the first call, and shared by all callers; the
  // returned guard carries the ownership out.
  static std::mutex lock;
  return std::unique_lock(lock);
}

}  // namespace install::settings
