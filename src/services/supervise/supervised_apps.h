#pragma once

#include "install/app_services.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace supervise {

// App supervision as the install engine reaches it: stop, start and the local port through
// `supervise`, the connector's health through its own client. Holds no state; one instance
// may serve any number of installs at once, from any thread.
class SupervisedApps final : public install::AppServices {
 public:
  // `supervise::stop`.
  // `supervise::ensure_stopped`: `kStopped` only when a running process was ended.
  util::Expected<install::StopOutcome, std::string> stop(const install::layout::Suite& suite,
                                                         std::string_view app) override;
  // `supervise::ensure_running`: `kLaunched` only when a process was launched.
  util::Expected<install::StartOutcome, std::string> start(const install::layout::Suite& suite,
                                                           std::string_view app) override;
  // `supervise::local_port`.
  std::optional<std::uint16_t> local_port(const install::layout::Suite& suite, std::string_view app) override;
  // The `status` of `bravik::health`.
  std::optional<std::string> connector_status() override;
};

}  // namespace supervise
