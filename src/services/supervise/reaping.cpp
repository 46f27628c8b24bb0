// Every app this launcher starts is reaped by util's reaper, a small thread of its own that
// waits for that one process, so an app that ended fails the liveness probe at once and other
// waiters of the launcher keep their children's exit statuses.

#include "services/supervise_detail.h"

namespace supervise::detail {

void forget_process(std::uint32_t pid) {
  forget_start(pid);
  forget_port(pid);
}

}  // namespace supervise::detail
