#pragma once

#include "util/fd.h"
#include "util/result.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

// Child processes: how the launcher starts one (`spawn`, `spawn_detached`), the owner of a
// started child (`Child`) and the one way it is reaped when nobody waits for it
// (`reap_in_background`). Every child is reaped by its own pid, never with `waitpid(-1)`, and
// SIGCHLD is left alone, so other waiters (GLib's child watches, the owners of other children)
// keep their exit statuses.
namespace util {

// Where one standard stream of a child goes.
struct Stream {
  enum class Kind { kInherit, kNull, kDescriptor };
  Kind kind = Kind::kInherit;
  int fd = -1;

  // The launcher's own stream.
  static Stream inherit() { return {}; }
  // /dev/null, opened for reading (input) or writing (output and error).
  static Stream null() { return {Kind::kNull, -1}; }
  // A copy of the caller's descriptor `fd`, which the caller keeps and closes.
  static Stream descriptor(int fd) { return {Kind::kDescriptor, fd}; }
};

// What a child is started as. It always gets an empty signal mask, every signal at its default
// disposition (so the launcher's ignored SIGPIPE never reaches it), a process group of its own
// (so an overrun can be ended by killing the group) and no descriptor of the launcher but its
// three standard streams.
struct ChildSpec {
  // The arguments, from argv[0].
  std::vector<std::string> argv;
  // The file run; absent: argv[0]. A relative path counts from the child's working folder.
  std::optional<std::filesystem::path> program;
  // The program is looked up on PATH when its name holds no "/".
  bool search_path = false;
  // Set on top of the launcher's environment, in order (a later pair with the same key wins).
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; absent: the launcher's own.
  std::optional<std::filesystem::path> cwd;
  Stream in = Stream::null();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
  // The child leads a new session (and so a new process group) instead of only a new process
  // group: it has no controlling terminal, so a hang-up of the launcher's terminal never
  // reaches it. For programs that must outlive the launcher.
  bool new_session = false;
};

// The file actions and attributes of one posix_spawn call, destroyed with the object: the
// steps under `spawn`, which the program's own code goes through; tests start their helpers
// with it directly. The attributes are those `ChildSpec` describes. The caller adds its file
// actions, closing every descriptor above standard error last, then spawns. A step that cannot
// be recorded (no memory) is not lost: `spawn` fails with its error and starts nothing.
class SpawnSetup {
 public:
  SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  // A new session instead of only a new process group (`ChildSpec::new_session`).
  void new_session();

  // The child's file actions, in the order added.
  void open(int fd, const char* path, int flags, mode_t mode = 0);
  void dup2(int from, int to);
  void close_from(int lowest);
  void chdir(const char* path);

  // Starts `program` (looked up in PATH when `search_path`) with `argv` and `envp`, both
  // null-terminated. Returns 0 with the child's pid in `*pid`, or the error number of the first
  // step that failed (then nothing was started).
  int spawn(pid_t* pid, const char* program, char* const argv[], char* const envp[], bool search_path = false);

 private:
  void check(int result);

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  int error_ = 0;
};

// The environment of a child: the launcher's own with `pairs` set on top, in order (a later
// pair with the same key wins).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& pairs);

// The null-terminated array of pointers into `texts` that argv and envp take; valid while
// `texts` lives unchanged.
std::vector<char*> c_strings(std::vector<std::string>& texts);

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

  // Blocks until the child has ended or `deadline` has passed, without reaping it; true when
  // it ended. Error: the status query failed.
  Expected<bool, std::error_code> wait_ended_until(std::chrono::steady_clock::time_point deadline);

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

// Starts `spec` as a child that the caller owns: it waits for it, reads its output or ends
// it through the `Child`. Error: the error number of the first step that failed (a file action
// the system refused, or the program that could not be started; EINVAL for an empty `argv`);
// nothing was started then. Any thread.
Expected<Child, std::error_code> spawn(const ChildSpec& spec);

// Waits for `child` to end, runs `on_end` while the ended child is still unreaped (so its pid
// cannot pass to another process before `on_end` has forgotten it), then reaps it. An exception
// from `on_end` is reported as a panic; the child is reaped all the same. Blocks the calling
// thread.
void reap_when_ended(Child child, const std::function<void()>& on_end = {});

// Hands `child` to a detached thread of its own, with a small stack, that runs
// `reap_when_ended` on it with `on_end`. Error: the thread could not be started; `child` is
// then still the caller's. Any thread; returns at once.
Expected<void, std::error_code> reap_in_background(Child& child, std::function<void()> on_end = {});

// Starts `spec` as a detached child: nobody waits for it, and `reap_in_background` reaps it
// when it ends, so it leaves no zombie. Errors: `spawn`'s; the reaper's thread could not be
// started (the child is then killed with its group and reaped). Any thread.
Expected<void, std::error_code> spawn_detached(const ChildSpec& spec);

}  // namespace util
