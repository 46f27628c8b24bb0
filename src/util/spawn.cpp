/*
 * Starts programs with posix_spawn and keeps a child owned until it is reaped. spawn() records
 * streams, folder and attributes in a SpawnSetup, then wraps the new pid in a Child. A positive
 * pid_ means not yet reaped; reap() and a move away set it to -1, which turns later clean-up into
 * nothing. spawn_detached() passes the Child to a detached thread that waits, runs the callback
 * and then reaps.
 */
#include "util/spawn.h"

#include "util/panic.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace util {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The reaper threads only wait; a small stack is plenty (and leaves room for sanitizers).
constexpr std::size_t kReaperStackBytes = std::size_t{256} * 1024;

// The file actions that put `stream` on the child's descriptor `target`.
void redirect(SpawnSetup& setup, const Stream& stream, int target) {
  switch (stream.kind) {
    case Stream::Kind::kInherit:
      return;
    case Stream::Kind::kNull:
      setup.open(target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      return;
    case Stream::Kind::kDescriptor:
      setup.dup2(stream.fd, target);
      return;
  }
}

// What a reaper thread takes over.
struct Reaping {
  Child child;
  std::function<void()> on_end;
};

void* run_reaper(void* argument) {
  const std::unique_ptr<Reaping> reaping(static_cast<Reaping*>(argument));
  reap_when_ended(std::move(reaping->child), reaping->on_end);
  return nullptr;
}

}  // namespace

SpawnSetup::SpawnSetup() {
  check(posix_spawn_file_actions_init(&actions_));
  check(posix_spawnattr_init(&attr_));
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  check(posix_spawnattr_setsigmask(&attr_, &no_signals));
  check(posix_spawnattr_setsigdefault(&attr_, &all_signals));
  // Group 0 means a new group whose id is the child's own pid, which kill(-pid_) in
  // kill_group_and_reap() relies on.
  check(posix_spawnattr_setpgroup(&attr_, 0));
  check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

void SpawnSetup::new_session() {
  // Setting flags replaces the whole set, so the two signal flags are repeated. SETPGROUP is left
  // out: setsid() already makes a group named after the pid, and a session leader may not change
  // its group.
  check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
}

void SpawnSetup::open(int fd, const char* path, int flags, mode_t mode) {
  check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, mode));
}

void SpawnSetup::dup2(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to)); }

void SpawnSetup::close_from(int lowest) { check(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest)); }

void SpawnSetup::chdir(const char* path) { check(posix_spawn_file_actions_addchdir_np(&actions_, path)); }

int SpawnSetup::spawn(pid_t* pid, const char* program, char* const argv[], char* const envp[], bool search_path) {
  if (error_ != 0) {
    return error_;
  }
  return search_path ? ::posix_spawnp(pid, program, &actions_, &attr_, argv, envp)
                     : ::posix_spawn(pid, program, &actions_, &attr_, argv, envp);
}

void SpawnSetup::check(int result) {
  if (result != 0 && error_ == 0) {
    error_ = result;
  }
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  for (const auto& [key, value] : pairs) {
    const std::string prefix = key + "=";
    // The "=" in the prefix keeps longer names apart: setting LANG drops "LANG=C" but not
    // "LANGUAGE=pt".
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

Child::Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

// The source is left at -1, so its destructor does not kill the child that moved.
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
  // With WNOHANG, waitid() also returns 0 while the child runs and leaves si_pid at 0; zeroed
  // here, it then differs from pid_ and gives false.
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

Expected<bool, std::error_code> Child::wait_ended_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Asked before the clock is read, so a deadline already past still reports a child that has
    // ended.
    const auto ended_now = ended();
    if (!ended_now || *ended_now) {
      return ended_now;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    // Readable once the child has ended; without one the wait falls back to short sleeps.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Rounded up, because 0.3 ms cut to 0 would make poll() return at once and the loop spin. With
    // 2500 ms left and a descriptor, the waits last at most about 1000, 1000 and 500 ms. The
    // result of poll() is not needed, as ended() decides on the next pass.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left, exit_fd() >= 0 ? 1000 : 20));
    pollfd watch{exit_fd(), POLLIN, 0};
    ::poll(&watch, exit_fd() >= 0 ? 1 : 0, wait_ms);
  }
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
  // Cleared even after a failed wait, so that no later call signals a number that may belong to
  // another process.
  pid_ = -1;
  pidfd_.reset();
  if (error) {
    return std::unexpected(error);
  }
  // Still encoded: on Linux an exit code of 3 arrives as 768 (3 << 8), a death by SIGKILL as 9.
  return status;
}

void Child::kill_group_and_reap() {
  // With pid_ at -1 the calls below would become kill(1) and kill(-1), and the latter signals
  // every process the caller may signal.
  if (pid_ <= 0) {
    return;
  }
  // Not reaped yet: the pid and the group's id still belong to this child.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // A destructor has nowhere to report a failed wait; the child is let go either way.
  (void)reap();
}

Expected<Child, std::error_code> spawn(const ChildSpec& spec) {
  if (spec.argv.empty()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  SpawnSetup setup;
  if (spec.new_session) {
    setup.new_session();
  }
  // The child performs these in order, so a later stream sees the earlier ones in place: with err
  // = descriptor(1), standard error follows wherever out went.
  redirect(setup, spec.in, STDIN_FILENO);
  redirect(setup, spec.out, STDOUT_FILENO);
  redirect(setup, spec.err, STDERR_FILENO);
  // Comes after the redirections because it closes their sources: descriptor 7 is first copied to
  // 1, then closed.
  setup.close_from(STDERR_FILENO + 1);
  if (spec.cwd) {
    setup.chdir(spec.cwd->c_str());
  }

  // argv and envp point into argv_texts and env_texts, so both must stay unchanged until the spawn
  // call returns.
  std::vector<std::string> argv_texts = spec.argv;
  auto argv = c_strings(argv_texts);
  auto env_texts = child_environment(spec.env);
  auto envp = c_strings(env_texts);
  const std::string program = spec.program ? spec.program->string() : spec.argv.front();
  pid_t pid = 0;
  if (const int error = setup.spawn(&pid, program.c_str(), argv.data(), envp.data(), spec.search_path); error != 0) {
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  return Child(pid);
}

void reap_when_ended(Child child, const std::function<void()>& on_end) {
  // A failed wait leaves nothing to wait for: `on_end` runs and the reap lets the child go.
  (void)child.wait_ended();
  if (on_end) {
    try {
      on_end();
    } catch (...) {
      panic::report(panic::describe(std::current_exception()));
    }
  }
  // Nobody asks for the exit status; a failed wait lets the child go all the same.
  (void)child.reap();
}

Expected<void, std::error_code> reap_in_background(Child& child, std::function<void()> on_end) {
  pthread_attr_t attr;
  if (const int error = ::pthread_attr_init(&attr); error != 0) {
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  int error = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (error == 0) {
    error = ::pthread_attr_setstacksize(&attr, kReaperStackBytes);
  }
  // The thread may start before pthread_create() returns, so the child and callback are moved to
  // the heap first. On success the thread frees them; on failure the child moves back to the
  // caller, but the callback is destroyed.
  auto reaping = std::make_unique<Reaping>(Reaping{std::move(child), std::move(on_end)});
  pthread_t thread{};
  if (error == 0) {
    error = ::pthread_create(&thread, &attr, run_reaper, reaping.get());
  }
  ::pthread_attr_destroy(&attr);
  if (error != 0) {
    child = std::move(reaping->child);
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  (void)reaping.release();
  return {};
}

Expected<void, std::error_code> spawn_detached(const ChildSpec& spec) {
  auto child = spawn(spec);
  if (!child) {
    return std::unexpected(child.error());
  }
  if (auto reaped = reap_in_background(*child); !reaped) {
    child->kill_group_and_reap();
    return std::unexpected(reaped.error());
  }
  return {};
}

}  // namespace util
