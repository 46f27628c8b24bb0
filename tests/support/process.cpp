#include "support/process.h"

#include "util/files.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace testing_support {

bool process_alive(pid_t pid) {
  const auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return false;
  }
  const auto state = stat->find(") ");
  return state != std::string::npos && stat->at(state + 2) != 'Z';
}

bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 100 && process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !process_alive(pid);
}

std::optional<pid_t> start_leader_with_pid(pid_t wanted) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!util::write_file("/proc/sys/kernel/ns_last_pid", std::to_string(wanted - 1))) {
      return std::nullopt;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* argv[] = {"sleep", "600", nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, "sleep", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
      return std::nullopt;
    }
    if (pid == wanted) {
      return pid;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return std::nullopt;
}

}  // namespace testing_support
