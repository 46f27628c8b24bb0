/*
 * Reads and writes an app's `.env` fields and stores the branch id in the launcher's settings. The
 * schema in `install::env_schema` rules both directions: it picks the fields `app_settings` shows
 * and the keys `save_app_settings` accepts. The two `.env` commands test names and keys before
 * they look for the data root.
 */
#include "commands/app_settings.h"

#include "commands/common.h"
#include "commands/suite.h"
#include "install/env_file.h"
#include "install/env_schema.h"
#include "install/log.h"
#include "install/settings.h"
#include "util/text.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>

namespace commands {

namespace {

namespace fs = std::filesystem;
using common::check_name;
using install::layout::Suite;

}  // namespace

util::Expected<std::vector<AppSetting>, std::string> app_settings(std::string_view platform) {
  TRY(check_name(platform));
  const auto fields = install::env_schema::schema_of(platform);
  if (fields.empty()) {
    return std::vector<AppSetting>{};
  }
  const Suite suite = TRY(commands::suite());
  const auto env = install::env_file::read_env(suite.app_env_file(platform));
  std::vector<AppSetting> settings;
  for (const auto& field : fields) {
    const auto it = env.find(std::string(field.key));
    settings.push_back(AppSetting{field, it == env.end() ? std::string() : it->second});
  }
  return settings;
}

util::Expected<void, std::string> save_app_settings(std::string_view platform,
                                                    const std::vector<std::pair<std::string, std::string>>& values) {
  TRY(check_name(platform));
  // A pass of its own ahead of the sorting and writing below, so one foreign key at the end of the
  // list still stops the whole save.
  for (const auto& [key, value] : values) {
    if (!install::env_schema::is_editable(platform, key)) {
      return std::unexpected(fmt::format("{} não é configurável em {}", key, platform));
    }
  }
  const Suite suite = TRY(commands::suite());
  const fs::path file = suite.app_env_file(platform);
  std::map<std::string, std::string> to_set;
  std::vector<std::string> to_remove;
  // For example, A with " 5 " and B with blanks sets A to "5" and removes B. A key given twice
  // with values keeps the later one; given once with a value and once blank, it ends removed,
  // because the removal runs after the update.
  for (const auto& [key, value] : values) {
    const auto trimmed = util::trim(value);
    if (trimmed.empty()) {
      to_remove.push_back(key);
    } else {
      to_set[key] = std::string(trimmed);
    }
  }
  if (!to_set.empty()) {
    if (auto written = install::env_file::upsert_env(file, to_set); !written) {
      return std::unexpected(written.error().display());
    }
  }
  // A second, separate write: when it fails, the update above is already in the file.
  if (!to_remove.empty()) {
    if (auto removed = install::env_file::remove_keys(file, to_remove); !removed) {
      return std::unexpected(removed.error().display());
    }
  }
  install::log::write(suite, fmt::format("save_app_settings {} — configuração gravada", platform));
  return {};
}

util::Expected<void, std::string> set_branch(const std::string& branch_id) {
  const Suite suite = TRY(commands::suite());
  // Taken before the load and held until the return, so load, change and save are one step towards
  // other holders of the guard. Loading first could save an old copy over another writer's change.
  const auto guard = install::settings::write_guard();
  auto settings = install::settings::Settings::load(suite);
  settings.customer_company_branch_id = branch_id;
  if (auto saved = install::settings::Settings::save(settings, suite); !saved) {
    return std::unexpected(saved.error().display());
  }
  return {};
}

}  // namespace commands
