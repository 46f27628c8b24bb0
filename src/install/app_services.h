#pragma once

#include "install/layout.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace install {

// What a start did: launched a process for the app, or found it running and launched nothing.
enum class StartOutcome { kLaunched, kAlreadyRunning };
// What a stop did: ended the app's running process, or found none running.
enum class StopOutcome { kStopped, kNotRunning };

// The install engine's four calls into app supervision. The engine is built below
// supervision, so it names none of it: the layer above fills this interface (the program's one
// implementation is `supervise::SupervisedApps`) and hands it to `effects::RealEffects`.
//
// Every call may block (a stop waits up to about 13 s) and may be made from any thread; the
// install effects call it from the install's worker thread. Error texts are supervision's own
// and are meant for the user.
class AppServices {
 public:
  AppServices() = default;
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;
  virtual ~AppServices() = default;

  // Stops `app` when it runs (also its own child processes); on success nothing of it runs.
  // Says whether a running process was ended.
  virtual util::Expected<StopOutcome, std::string> stop(const layout::Suite& suite, std::string_view app) = 0;

  // Starts `app` unless it runs already; says which of the two happened.
  virtual util::Expected<StartOutcome, std::string> start(const layout::Suite& suite, std::string_view app) = 0;

  // The TCP port `app` listens on now; nothing when it does not run or listens on nothing.
  virtual std::optional<std::uint16_t> local_port(const layout::Suite& suite, std::string_view app) = 0;

  // The `status` word of the connector's /health answer; nothing when it did not answer.
  virtual std::optional<std::string> connector_status() = 0;
};

}  // namespace install
