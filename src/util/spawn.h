#pragma once

#include "util/fd.h"
#include "util/result.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace util {

// The file actions and attributes of one posix_spawn call, destroyed with the object. The
// attributes start a child with an empty signal mask, every signal at its default disposition
// and a process group of its own (so the launcher's ignored SIGPIPE never reaches it, and an
// overrun can be ended by killing the group). The caller adds its file actions, closing every
// descriptor above standard error last, then spawns. A step that cannot be recorded (no memory)
// is not lost: `spawn` fails with its error and starts nothing.
class SpawnSetup {
 public:
  SpawnSetup() {
    check(posix_spawn_file_actions_init(&actions_));
    check(posix_spawnattr_init(&attr_));
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    check(posix_spawnattr_setsigmask(&attr_, &no_signals));
    check(posix_spawnattr_setsigdefault(&attr_, &all_signals));
    check(posix_spawnattr_setpgroup(&attr_, 0));
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // Makes the child the leader of a new session (and so of a new process group of its own)
  // instead of only a new process group: it has no controlling terminal, so a hang-up of the
  // launcher's terminal never reaches it. For programs that must outlive the launcher.
  void new_session() {
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
  }

  // The child's file actions, in the order added.
  void open(int fd, const char* path, int flags, mode_t mode = 0) {
    check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, mode));
  }
  void dup2(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  void close_from(int lowest) { check(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest)); }
  void chdir(const char* path) { check(posix_spawn_file_actions_addchdir_np(&actions_, path)); }

  // Starts `program` (looked up in PATH when `search_path`) with `argv` and `envp`, both
  // null-terminated. Returns 0 with the child's pid in `*pid`, or the error number of the first
  // step that failed (then nothing was started).
  int spawn(pid_t* pid, const char* program, char* const argv[], char* const envp[], bool search_path = false) {
    if (error_ != 0) {
      return error_;
    }
    return search_path ? ::posix_spawnp(pid, program, &actions_, &attr_, argv, envp)
                       : ::posix_spawn(pid, program, &actions_, &attr_, argv, envp);
  }

 private:
  void check(int result) {
    if (result != 0 && error_ == 0) {
      error_ = result;
    }
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  int error_ = 0;
};

// The environment of a child: the launcher's own with `pairs` set on top, in order (a later
// pair with the same key wins).
inline std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  for (const auto& [key, value] : pairs) {
    const std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// The null-terminated array of pointers into `texts` that argv and envp take; valid while
// `texts` lives unchanged.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

// Sole owner of a started child process until it is reaped, the one place that ends a
// child together with its process group. Every child started through `SpawnSetup` leads a
// process group of its own, whose id is its pid.
//
// The owner asks whether the child has ended without reaping it: an ended child stays a
// zombie, so its pid, and with it the id of its process group, cannot be taken by another
// process until `reap`. The group is therefore signalled only while that holds, never after
// the child was reaped. Destroying an owner whose child was not reaped kills the group and
// reaps the child, so no early return leaves a process or a zombie behind. Not for use from
// two threads at once.
class Child {
 public:
  Child() = default;
  // Takes `pid`, a child of this process that nobody has reaped.
  explicit Child(pid_t pid);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // A descriptor that polls readable once the child has ended; -1 where the kernel has none.
  int exit_fd() const { return pidfd_.get(); }

  // Whether the child has ended, without reaping it. Error: the status query failed.
  Expected<bool, std::error_code> ended();

  // Blocks until the child has ended, without reaping it.
  Expected<void, std::error_code> wait_ended();

  // Reaps the child, waiting for it to end, and gives its wait status. Error: the wait
  // failed (the child is let go all the same).
  Expected<int, std::error_code> reap();

  // Sends SIGKILL to the child's process group and to the child, then reaps it. The signals
  // are sent only while the child is not reaped yet.
  void kill_group_and_reap();

 private:
  void reset();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

}  // namespace util
