#pragma once

#include "install/executor.h"
#include "install/layout.h"
#include "install/log.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace install::log {

// The install effects with one launcher-log line per operation: each operation calls the
// same operation of `inner` with the same arguments and logs its result under its label
// ("swap 1.4.0", "stop pelto-sarn", ...), indented below the command's own line. `cancelled`
// passes through without a line. Same thread and blocking contract as `inner`.
class Logged final : public executor::Effects {
 public:
  Logged(std::unique_ptr<executor::Effects> inner, layout::Suite suite)
      : inner_(std::move(inner)), suite_(std::move(suite)) {}

  // Writes "  {label} ok" or "  {label} FALHOU: {display text}" to the launcher log of
  // `suite` and returns `result` unchanged. Never fails.
  template <class T>
  Result<T> step(std::string_view label, Result<T> result) const {
    if (result) {
      write(suite_, fmt::format("  {} ok", label));
    } else {
      write(suite_, fmt::format("  {} FALHOU: {}", label, result.error().display()));
    }
    return result;
  }

  bool cancelled() override;
  Result<std::string> backup(std::string_view app) override;
  Result<StopOutcome> stop(std::string_view service) override;
  Result<std::filesystem::path> archive(std::string_view app, std::string_view version) override;
  Result<std::filesystem::path> extract(std::string_view app, std::string_view version) override;
  Result<void> swap(std::string_view app, std::string_view version) override;
  Result<void> migrate(std::string_view app, std::uint64_t timeout_ms) override;
  Result<void> run_script(const std::filesystem::path& script, std::uint64_t timeout_ms) override;
  Result<StartOutcome> start(std::string_view service) override;
  Result<void> healthcheck(std::string_view app, std::string_view url, std::uint64_t timeout_ms) override;
  Result<void> restore_app(std::string_view app, const std::filesystem::path& archive) override;
  Result<void> restore_database(std::string_view app, std::string_view backup_id) override;

 private:
  std::unique_ptr<executor::Effects> inner_;
  layout::Suite suite_;
};

}  // namespace install::log
