#pragma once

#include "error_monitoring/envelope.h"

#include <sys/types.h>

#include <chrono>
#include <optional>

// The process-wide pieces of reporting that must work where little else does: the wake-up of the
// sending thread, which a signal handler may use, and the handlers of fatal ends (std::terminate
// and the fatal signals).
namespace error_monitoring::detail {

// Makes the process's wake-up channel, once; later calls only answer whether it exists.
bool open_wake_channel();

// Wakes the sending thread. Safe in a signal handler.
void wake() noexcept;

// Blocks until `wake` was called since the last return.
void wait_for_wake() noexcept;

// Installs, once per process, a std::terminate handler and handlers of SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT in front of those installed before. Each reports the fatal end of the
// thread it runs on through the current client, waits up to the fatal deadline for the report to
// be posted, then hands over to the handler it replaced, so the process ends as it would have.
// The signal handlers run on the stack of the thread that faulted (no alternate signal stack),
// so a stack overflow is not reported.
void install_fatal_hooks();

// What the signal handlers need to know of the current client: whether one exists, the thread
// that sends (which a handler on that very thread must not wait for) and the fatal deadline.
void set_signal_reporting(bool on, std::chrono::milliseconds deadline);
void set_sending_thread(pid_t tid);

// The panic that a signal handler left for sending, claimed by the caller; nothing when none
// waits. `signal_panic_sent` tells the waiting handler that it has been posted.
std::optional<Panic> take_signal_panic();
void signal_panic_sent() noexcept;

// Notes that the calling thread has reported its own fatal end, so that the abort that follows
// a reported std::terminate is not reported a second time.
void mark_fatal_reported_here() noexcept;

}  // namespace error_monitoring::detail
