#include "util/spawn.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace util {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace

Child::Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  if (pid_ > 0) {
    kill_group_and_reap();
  }
}

Expected<bool, std::error_code> Child::ended() {
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    return std::unexpected(errno_code());
  }
  return info.si_pid == pid_;
}

Expected<void, std::error_code> Child::wait_ended() {
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    return std::unexpected(errno_code());
  }
  return {};
}

Expected<int, std::error_code> Child::reap() {
  if (pid_ <= 0) {
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  }
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  const std::error_code error = r < 0 ? errno_code() : std::error_code();
  pid_ = -1;
  pidfd_.reset();
  if (error) {
    return std::unexpected(error);
  }
  return status;
}

void Child::kill_group_and_reap() {
  if (pid_ <= 0) {
    return;
  }
  // Not reaped yet: the pid and the group's id still belong to this child.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  (void)reap();
}

}  // namespace util
