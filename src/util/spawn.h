#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace util {

// The file actions and attributes of one posix_spawn call, destroyed with the object. The
// attributes start a child with an empty signal mask, every signal at its default disposition
// and a process group of its own (so the launcher's ignored SIGPIPE never reaches it, and an
// overrun can be ended by killing the group). The caller adds its file actions, closing every
// descriptor above standard error last.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attr_, &no_signals);
    posix_spawnattr_setsigdefault(&attr_, &all_signals);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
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
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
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

}  // namespace util
