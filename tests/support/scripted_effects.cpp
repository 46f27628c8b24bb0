/*
 * Replaces real installation steps with a log and scripted answers. Operations other than the
 * cancellation check go through `answer`, which logs and counts the call, looks for a scripted
 * failure and runs the success callback only when there is none. The script is shared with the
 * test, which sees the log and the service sets change, while the counts belong to this object.
 */
#include "support/scripted_effects.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

namespace testing_support {

using install::fail;
using install::Result;

// The callback's return type decides the result: one that returns std::string gives
// Result<std::string>, one that returns nothing gives Result<void>.
template <class Succeed>
auto ScriptedEffects::answer(std::string_view operation, std::initializer_list<std::string_view> arguments,
                             Succeed succeed) -> Result<std::invoke_result_t<Succeed&>> {
  const std::string call = fmt::format("{} {}", operation, fmt::join(arguments, " "));
  script_->calls.push_back(call);
  // Failed calls count too, as this comes before the lookup: with "backup#1" scripted to fail, the
  // second call succeeds with "bk-2".
  const int ordinal = ++counts_[std::string(operation)];
  // The first key found wins: with both "backup" and "backup#2" scripted, the second call gives
  // the error of "backup". An entry is not used up, so a bare name fails each call of that
  // operation while it stays in the map.
  for (const auto& key : {call, std::string(operation), fmt::format("{}#{}", operation, ordinal)}) {
    if (const auto it = script_->failures.find(key); it != script_->failures.end()) {
      return fail(it->second);
    }
  }
  if constexpr (std::is_void_v<std::invoke_result_t<Succeed&>>) {
    succeed();
    return {};
  } else {
    return succeed();
  }
}

Result<void> ScriptedEffects::answer(std::string_view operation, std::initializer_list<std::string_view> arguments) {
  return answer(operation, arguments, [] {});
}

bool ScriptedEffects::cancelled() {
  script_->calls.emplace_back("cancelled");
  // Holds the number of earlier questions: with `cancel_after` 2, `asked` is 0, 1, 2, so the third
  // question is the first answered true. A value of 0 cancels at once.
  const int asked = cancel_asks_++;
  return script_->cancel_after && asked >= *script_->cancel_after;
}

Result<std::string> ScriptedEffects::backup(std::string_view app) {
  // `answer` has already counted this call when the callback runs, so the first id is "bk-1".
  return answer("backup", {app}, [&] { return fmt::format("bk-{}", counts_["backup"]); });
}

Result<install::StopOutcome> ScriptedEffects::stop(std::string_view service) {
  // The sets change only in the callback, so a scripted failure leaves the service as it was.
  return answer("stop", {service}, [&] {
    script_->running.erase(std::string(service));
    // Insertion succeeds only for a service not yet in the set: the first stop of an unlisted
    // service gives kStopped, a second one kNotRunning.
    const bool ran = script_->not_running.emplace(service).second;
    return ran ? install::StopOutcome::kStopped : install::StopOutcome::kNotRunning;
  });
}

Result<std::filesystem::path> ScriptedEffects::archive(std::string_view app, std::string_view version) {
  return answer("archive", {app, version},
                [&] { return std::filesystem::path(fmt::format("/data/backups/{}-{}.zip", app, version)); });
}

Result<std::filesystem::path> ScriptedEffects::extract(std::string_view app, std::string_view version) {
  return answer("extract", {app, version},
                [&] { return std::filesystem::path(fmt::format("/data/downloads/{}_{}", app, version)); });
}

Result<void> ScriptedEffects::swap(std::string_view app, std::string_view version) {
  return answer("swap", {app, version});
}

Result<void> ScriptedEffects::migrate(std::string_view app, std::uint64_t timeout_ms) {
  // The timeout is part of the call text, so a failure keyed by the whole call must hold it too,
  // as in "migrate pelto-sarn 5000".
  return answer("migrate", {app, std::to_string(timeout_ms)});
}

Result<void> ScriptedEffects::run_script(const std::filesystem::path& script, std::uint64_t timeout_ms) {
  return answer("run_script", {script.string(), std::to_string(timeout_ms)});
}

Result<install::StartOutcome> ScriptedEffects::start(std::string_view service) {
  return answer("start", {service}, [&] {
    script_->not_running.erase(std::string(service));
    // A service in neither set is launched here, although `stop` would take it for running.
    const bool launched = script_->running.emplace(service).second;
    return launched ? install::StartOutcome::kLaunched : install::StartOutcome::kAlreadyRunning;
  });
}

Result<void> ScriptedEffects::healthcheck(std::string_view app, std::string_view url, std::uint64_t timeout_ms) {
  return answer("healthcheck", {app, url, std::to_string(timeout_ms)});
}

Result<void> ScriptedEffects::restore_app(std::string_view app, const std::filesystem::path& archive) {
  return answer("restore_app", {app, archive.string()});
}

Result<void> ScriptedEffects::restore_database(std::string_view app, std::string_view backup_id) {
  return answer("restore_database", {app, backup_id});
}

}  // namespace testing_support
