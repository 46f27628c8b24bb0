/*
 * Adapts the supervision functions to the install engine's interface, turning their flags into
 * outcomes and passing error texts on, while locking and signalling stay in the functions called.
 */
#include "services/supervise/supervised_apps.h"

#include "services/bravik.h"
#include "services/supervise.h"

namespace supervise {

// `kNotRunning` is a success too: it covers an app with no marker and one whose recorded process
// is gone.
util::Expected<install::StopOutcome, std::string> SupervisedApps::stop(const install::layout::Suite& suite,
                                                                       std::string_view app) {
  return TRY(supervise::ensure_stopped(suite, app)) ? install::StopOutcome::kStopped
                                                    : install::StopOutcome::kNotRunning;
}

util::Expected<install::StartOutcome, std::string> SupervisedApps::start(const install::layout::Suite& suite,
                                                                         std::string_view app) {
  const auto started = TRY(supervise::ensure_running(suite, app));
  return started.launched ? install::StartOutcome::kLaunched : install::StartOutcome::kAlreadyRunning;
}

std::optional<std::uint16_t> SupervisedApps::local_port(const install::layout::Suite& suite, std::string_view app) {
  return supervise::local_port(suite, app);
}

// A failed health request gives nothing and its error is dropped, so callers cannot learn why.
std::optional<std::string> SupervisedApps::connector_status() {
  auto health = bravik::health();
  if (!health) {
    return std::nullopt;
  }
  return std::move(health->status);
}

}  // namespace supervise
