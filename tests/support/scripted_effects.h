#pragma once

#include "install/executor.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace testing_support {

// What a `ScriptedEffects` answers, and what it was asked. Shared by pointer so that a test
// can read it after handing the effects to a wrapper that owns them.
struct EffectsScript {
  // `cancelled` answers false this many times, then true; nothing: always false.
  std::optional<int> cancel_after;
  // Operations that fail, keyed by the whole call text ("stop pelto-sarn"), the operation's
  // name ("healthcheck") or the name and the call's ordinal ("backup#2").
  std::map<std::string, install::InstallError> failures;
  // Services that run already: `start` launches nothing for them and says so.
  std::set<std::string> running;
  // Services that do not run: `stop` ends nothing for them and says so. Any other service
  // counts as running for `stop`.
  std::set<std::string> not_running;

  // Every call in order, as "{operation} {arguments...}" ("cancelled", "swap pelto-sarn 1.4.0").
  std::vector<std::string> calls;
};

// An `install::executor::Effects` that touches nothing: it records each call and answers as
// scripted. `stop` takes a service out of the running set (and puts it in `not_running`); `start`
// launches (puts it in, and out of `not_running`) only
// when it is not there. Successful results: `backup` gives "bk-{n}" for its n-th call, `archive` gives
// "/data/backups/{app}-{version}.zip", `extract` gives "/data/downloads/{app}_{version}".
class ScriptedEffects final : public install::executor::Effects {
 public:
  explicit ScriptedEffects(std::shared_ptr<EffectsScript> script) : script_(std::move(script)) {}

  bool cancelled() override;
  install::Result<std::string> backup(std::string_view app) override;
  install::Result<install::StopOutcome> stop(std::string_view service) override;
  install::Result<std::filesystem::path> archive(std::string_view app, std::string_view version) override;
  install::Result<std::filesystem::path> extract(std::string_view app, std::string_view version) override;
  install::Result<void> swap(std::string_view app, std::string_view version) override;
  install::Result<void> migrate(std::string_view app, std::uint64_t timeout_ms) override;
  install::Result<void> run_script(const std::filesystem::path& script, std::uint64_t timeout_ms) override;
  install::Result<install::StartOutcome> start(std::string_view service) override;
  install::Result<void> healthcheck(std::string_view app, std::string_view url, std::uint64_t timeout_ms) override;
  install::Result<void> restore_app(std::string_view app, const std::filesystem::path& archive) override;
  install::Result<void> restore_database(std::string_view app, std::string_view backup_id) override;

 private:
  // Records the call "{operation} {arguments...}" and answers it: its scripted error, if any,
  // else what `succeed` gives (run after the call is counted).
  template <class Succeed>
  auto answer(std::string_view operation, std::initializer_list<std::string_view> arguments, Succeed succeed)
      -> install::Result<std::invoke_result_t<Succeed&>>;
  // The same for an operation that gives no value.
  install::Result<void> answer(std::string_view operation, std::initializer_list<std::string_view> arguments);

  std::shared_ptr<EffectsScript> script_;
  std::map<std::string, int, std::less<>> counts_;
  int cancel_asks_ = 0;
};

}  // namespace testing_support
