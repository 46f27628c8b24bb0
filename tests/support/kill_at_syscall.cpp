/*
 * Forks a child that runs the work under ptrace and lets it go from one system call stop to the
 * next, counting entries to the listed calls. At the chosen entry it sends SIGKILL, so the call
 * itself is not carried out. `kill_at_each_syscall` repeats this with a rising index until a run
 * makes too few calls to be cut.
 */
#include "support/kill_at_syscall.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

// Waits for the traced child's next stop or end; false (and the child reaped) when it ended.
bool next_stop(pid_t child, int& status) {
  // A signal to the test itself can interrupt the wait, which is then simply taken up again.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return false;
    }
  }
  return WIFSTOPPED(status);
}

// ptrace's data and address arguments, which it reads as pointers.
void* word(long value) { return reinterpret_cast<void*>(value); }

CutShort ended(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return CutShort::finished;
  }
  ADD_FAILURE() << "the traced child ended with " << (WIFEXITED(status) ? "status " : "signal ")
                << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  return CutShort::failed;
}

}  // namespace

CutShort run_killed_at_syscall(const std::function<void()>& work, std::initializer_list<long> calls, int nth) {
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return CutShort::failed;
  }
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      ::_exit(111);
    }
    ::raise(SIGSTOP);
    work();
    ::_exit(0);
  }
  int status = 0;
  // The first stop is the SIGSTOP that the child raises before `work`, which leaves time to set
  // the options. A child that could not be traced has exited with 111 instead.
  if (!next_stop(child, status)) {
    ADD_FAILURE() << "the child could not be traced (status " << status << ")";
    return CutShort::failed;
  }
  // The child dies with the test, should it end first.
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, word(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
    ADD_FAILURE() << "ptrace: " << std::strerror(errno);
    ::kill(child, SIGKILL);
    next_stop(child, status);
    return CutShort::failed;
  }
  // Counts entries to the listed calls so far, from 0 like `nth`.
  int seen = 0;
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, child, nullptr, word(deliver));
    // Cleared at once so that a signal is passed on a single time, not again at each later stop.
    deliver = 0;
    if (!next_stop(child, status)) {
      return ended(status);
    }
    // PTRACE_O_TRACESYSGOOD sets bit 0x80 in the stop signal of system calls, which tells them
    // from a real SIGTRAP.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A signal on its way to the child: it goes on.
      deliver = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, word(sizeof info), &info) <= 0) {
      ADD_FAILURE() << "ptrace(PTRACE_GET_SYSCALL_INFO): " << std::strerror(errno);
      ::kill(child, SIGKILL);
      // The child may still report a stop before it dies, so it is continued until the wait has
      // reaped it.
      while (next_stop(child, status)) {
        ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
      }
      return CutShort::failed;
    }
    // Each call stops the child on entry and again on exit, and just the entry counts. `seen++` is
    // last so that it runs for listed calls alone. With `nth` 1, the first match compares 0 and
    // goes on, the second compares 1 and falls through to the kill.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY ||
        std::ranges::find(calls, static_cast<long>(info.entry.nr)) == calls.end() || seen++ != nth) {
      continue;
    }
    ::kill(child, SIGKILL);
    while (next_stop(child, status)) {
      ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
    }
    return CutShort::killed;
  }
}

int kill_at_each_syscall(const std::function<void()>& prepare, const std::function<void()>& work,
                         std::initializer_list<long> calls, const std::function<void(int)>& check) {
  // If `work` makes 2 listed calls, runs 0 and 1 are killed, run 2 finishes, `check` gets 0, 1 and
  // -1, and 2 is returned.
  for (int nth = 0;; ++nth) {
    prepare();
    const CutShort outcome = run_killed_at_syscall(work, calls, nth);
    if (outcome == CutShort::failed) {
      ADD_FAILURE() << "the run to be cut at call " << nth << " failed";
      return nth;
    }
    SCOPED_TRACE(outcome == CutShort::killed ? "killed just before call " + std::to_string(nth)
                                             : "ran to its end after " + std::to_string(nth) + " calls");
    check(outcome == CutShort::killed ? nth : -1);
    if (outcome == CutShort::finished) {
      return nth;
    }
  }
}

}  // namespace testing_support
