#include "error_monitoring/fatal_hooks.h"

#include "error_monitoring/error_monitoring.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace error_monitoring::detail {

namespace {

// The wake-up channel: a pipe whose read end the sending thread polls. Made once and never
// closed, so that a handler can never write into a descriptor that was closed and reused.
std::array<int, 2> g_wake = {-1, -1};
std::once_flag g_wake_once;

// The one panic that a signal handler hands to the sending thread. Its fields are written only
// by the handler that moved it from kEmpty to kWriting, and read only by the thread that moved
// it from kFilled to kSending.
enum SlotState : int { kEmpty, kWriting, kFilled, kSending, kSent };
struct SignalSlot {
  std::atomic<int> state{kEmpty};
  int signal = 0;
  pid_t tid = 0;
  std::array<char, 17> thread{};
  timespec when{};
  std::array<void*, kMaxFrames + 8> frames{};
  int frame_count = 0;
};
SignalSlot g_slot;

std::atomic<bool> g_reporting{false};
std::atomic<long> g_deadline_ms{0};
std::atomic<pid_t> g_owner_pid{0};
std::atomic<pid_t> g_sending_tid{0};
thread_local bool t_fatal_reported = false;

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::array<struct sigaction, NSIG> g_previous{};
std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_hooks_once;

pid_t current_tid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long monotonic_ms() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits, in steps that a signal handler may take, until the slot reads `wanted` or the fatal
// deadline has passed since `since`.
bool wait_for_state(int wanted, long since) noexcept {
  const long deadline = since + g_deadline_ms.load();
  while (g_slot.state.load() != wanted) {
    if (monotonic_ms() >= deadline) {
      return false;
    }
    const timespec step{0, 5 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  return true;
}

// Everything here is safe in a signal handler: system calls, lock-free atomics, and a stack walk
// whose code was loaded before the handler was installed.
void report_signal(int signal) noexcept {
  if (!g_reporting.load() || ::getpid() != g_owner_pid.load() || t_fatal_reported) {
    return;
  }
  t_fatal_reported = true;
  const pid_t tid = current_tid();
  if (tid == g_sending_tid.load()) {
    return;  // the sending thread cannot post its own end
  }
  const long since = monotonic_ms();
  int expected = kEmpty;
  if (!g_slot.state.compare_exchange_strong(expected, kWriting)) {
    // Another thread's fatal signal is being reported; give it its time before ending.
    wait_for_state(kSent, since);
    return;
  }
  g_slot.signal = signal;
  g_slot.tid = tid;
  g_slot.thread.fill('\0');
  if (tid == ::getpid()) {
    ::memcpy(g_slot.thread.data(), "main", 4);
  } else {
    ::prctl(PR_GET_NAME, g_slot.thread.data(), 0, 0, 0);
  }
  ::clock_gettime(CLOCK_REALTIME, &g_slot.when);
  g_slot.frame_count = ::backtrace(g_slot.frames.data(), static_cast<int>(g_slot.frames.size()));
  g_slot.state.store(kFilled);
  wake();
  if (wait_for_state(kSent, since)) {
    g_slot.state.store(kEmpty);
  }
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  report_signal(signal);
  // Hand over to the handler installed before, or to the default action, which ends the process.
  struct sigaction previous = g_previous[static_cast<std::size_t>(signal)];
  if (previous.sa_handler == SIG_IGN) {
    previous.sa_handler = SIG_DFL;
  }
  if (::sigaction(signal, &previous, nullptr) != 0) {
    // Raising it again would only come back here.
    ::_exit(128 + signal);
  }
  // A fault raised by the kernel happens again when the handler returns; a signal that was sent
  // (abort, kill) must be sent again.
  if (info == nullptr || info->si_code <= 0) {
    ::raise(signal);
  }
  errno = saved_errno;
}

std::string terminate_message() {
  if (const std::exception_ptr error = std::current_exception()) {
    return "exceção não tratada: " + describe_exception(error);
  }
  return "std::terminate chamado sem exceção";
}

[[noreturn]] void on_terminate() noexcept {
  if (!t_fatal_reported) {
    try {
      capture_fatal(current_thread_name(), terminate_message());
    } catch (...) {
      // Nothing more can be done for this report.
    }
  }
  if (g_previous_terminate != nullptr) {
    g_previous_terminate();
  }
  std::abort();
}

}  // namespace

bool open_wake_channel() {
  std::call_once(g_wake_once, [] {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake = ends;
    }
  });
  return g_wake[0] >= 0;
}

void wake() noexcept {
  if (g_wake[1] < 0) {
    return;
  }
  const char byte = 1;
  // A full pipe already holds a wake-up that has not been taken.
  static_cast<void>(::write(g_wake[1], &byte, 1));
}

void wait_for_wake() noexcept {
  pollfd ready{g_wake[0], POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
  std::array<char, 64> drained{};
  while (::read(g_wake[0], drained.data(), drained.size()) > 0) {
  }
}

void install_fatal_hooks() {
  std::call_once(g_hooks_once, [] {
    warm_up_frames();
    g_previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // On the faulting thread's own stack: no thread here has an alternate one, so a stack
    // overflow ends the process without a report.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) {
      if (::sigaction(signal, &action, &g_previous[static_cast<std::size_t>(signal)]) != 0) {
        std::fprintf(stderr, "pelto: o sinal %d não será relatado: %s\n", signal, std::strerror(errno));
      }
    }
  });
}

void set_signal_reporting(bool on, std::chrono::milliseconds deadline) {
  g_deadline_ms.store(static_cast<long>(deadline.count()));
  g_owner_pid.store(::getpid());
  g_reporting.store(on);
}

void set_sending_thread(pid_t tid) { g_sending_tid.store(tid); }

std::optional<Panic> take_signal_panic() {
  int expected = kFilled;
  if (!g_slot.state.compare_exchange_strong(expected, kSending)) {
    return std::nullopt;
  }
  Panic panic;
  panic.thread = g_slot.thread.data();
  const char* abbreviation = ::sigabbrev_np(g_slot.signal);
  panic.message = abbreviation != nullptr ? fmt::format("sinal fatal SIG{}", abbreviation)
                                          : fmt::format("sinal fatal {}", g_slot.signal);
  panic.thread_id = g_slot.tid;
  panic.when = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(g_slot.when.tv_sec) + std::chrono::nanoseconds(g_slot.when.tv_nsec)));
  // The first frame is the handler's own.
  for (int i = 1; i < g_slot.frame_count && i <= kMaxFrames; ++i) {
    panic.frames.push_back(reinterpret_cast<std::uintptr_t>(g_slot.frames[static_cast<std::size_t>(i)]));
  }
  return panic;
}

void signal_panic_sent() noexcept { g_slot.state.store(kSent); }

void mark_fatal_reported_here() noexcept { t_fatal_reported = true; }

}  // namespace error_monitoring::detail
