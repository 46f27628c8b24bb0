// Every app this launcher starts is reaped by a small thread of its own that waits for that
// one process, so an app that ended fails the liveness probe at once and other waiters of the
// launcher keep their children's exit statuses.

#include "services/supervise_detail.h"

#include <pthread.h>

#include <memory>

namespace supervise::detail {

namespace {

// The reaper threads only wait; a small stack is plenty (and leaves room for sanitizers).
constexpr std::size_t kReaperStackBytes = 256 * 1024;

void* reap(void* argument) {
  const std::unique_ptr<util::Child> child(static_cast<util::Child*>(argument));
  reap_child(std::move(*child));
  return nullptr;
}

}  // namespace

int start_reaper(util::Child& child) {
  pthread_attr_t attr;
  if (const int error = ::pthread_attr_init(&attr); error != 0) {
    return error;
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kReaperStackBytes);
  auto owned = std::make_unique<util::Child>(std::move(child));
  pthread_t thread{};
  const int error = ::pthread_create(&thread, &attr, reap, owned.get());
  ::pthread_attr_destroy(&attr);
  if (error != 0) {
    child = std::move(*owned);
    return error;
  }
  owned.release();
  return 0;
}

void reap_child(util::Child child, const std::function<void()>& after_end) {
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // The ended child stays a zombie until its records are gone, so no new process can have
  // taken its pid (and been recorded under it) before they are forgotten.
  (void)child.wait_ended();
  if (after_end) {
    after_end();
  }
  forget_start(pid);
  forget_port(pid);
  (void)child.reap();
}

}  // namespace supervise::detail
