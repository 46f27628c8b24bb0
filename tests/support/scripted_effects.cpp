#include "support/scripted_effects.h"

#include <fmt/format.h>

namespace testing_support {

using install::fail;
using install::Result;

std::optional<install::InstallError> ScriptedEffects::record(std::string_view operation, const std::string& arguments) {
  const std::string call = fmt::format("{} {}", operation, arguments);
  script_->calls.push_back(call);
  const int ordinal = ++counts_[std::string(operation)];
  for (const auto& key : {call, std::string(operation), fmt::format("{}#{}", operation, ordinal)}) {
    if (const auto it = script_->failures.find(key); it != script_->failures.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

bool ScriptedEffects::cancelled() {
  script_->calls.emplace_back("cancelled");
  const int asked = cancel_asks_++;
  return script_->cancel_after && asked >= *script_->cancel_after;
}

Result<std::string> ScriptedEffects::backup(std::string_view app) {
  if (auto error = record("backup", std::string(app))) {
    return fail(*error);
  }
  return fmt::format("bk-{}", counts_["backup"]);
}

Result<install::StopOutcome> ScriptedEffects::stop(std::string_view service) {
  if (auto error = record("stop", std::string(service))) {
    return fail(*error);
  }
  script_->running.erase(std::string(service));
  const bool ran = script_->not_running.emplace(service).second;
  return ran ? install::StopOutcome::kStopped : install::StopOutcome::kNotRunning;
}

Result<std::filesystem::path> ScriptedEffects::archive(std::string_view app, std::string_view version) {
  if (auto error = record("archive", fmt::format("{} {}", app, version))) {
    return fail(*error);
  }
  return std::filesystem::path(fmt::format("/data/backups/{}-{}.zip", app, version));
}

Result<std::filesystem::path> ScriptedEffects::extract(std::string_view app, std::string_view version) {
  if (auto error = record("extract", fmt::format("{} {}", app, version))) {
    return fail(*error);
  }
  return std::filesystem::path(fmt::format("/data/downloads/{}_{}", app, version));
}

Result<void> ScriptedEffects::swap(std::string_view app, std::string_view version) {
  if (auto error = record("swap", fmt::format("{} {}", app, version))) {
    return fail(*error);
  }
  return {};
}

Result<void> ScriptedEffects::migrate(std::string_view app, std::uint64_t timeout_ms) {
  if (auto error = record("migrate", fmt::format("{} {}", app, timeout_ms))) {
    return fail(*error);
  }
  return {};
}

Result<void> ScriptedEffects::run_script(const std::filesystem::path& script, std::uint64_t timeout_ms) {
  if (auto error = record("run_script", fmt::format("{} {}", script.string(), timeout_ms))) {
    return fail(*error);
  }
  return {};
}

Result<install::StartOutcome> ScriptedEffects::start(std::string_view service) {
  if (auto error = record("start", std::string(service))) {
    return fail(*error);
  }
  script_->not_running.erase(std::string(service));
  const bool launched = script_->running.emplace(service).second;
  return launched ? install::StartOutcome::kLaunched : install::StartOutcome::kAlreadyRunning;
}

Result<void> ScriptedEffects::healthcheck(std::string_view app, std::string_view url, std::uint64_t timeout_ms) {
  if (auto error = record("healthcheck", fmt::format("{} {} {}", app, url, timeout_ms))) {
    return fail(*error);
  }
  return {};
}

Result<void> ScriptedEffects::restore_app(std::string_view app, const std::filesystem::path& archive) {
  if (auto error = record("restore_app", fmt::format("{} {}", app, archive.string()))) {
    return fail(*error);
  }
  return {};
}

Result<void> ScriptedEffects::restore_database(std::string_view app, std::string_view backup_id) {
  if (auto error = record("restore_database", fmt::format("{} {}", app, backup_id))) {
    return fail(*error);
  }
  return {};
}

}  // namespace testing_support
