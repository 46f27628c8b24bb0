#include "support/process.h"

#include "support/timing.h"
#include "util/files.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

extern char** environ;

namespace testing_support {

bool process_alive(pid_t pid) {
  // An entry that counts no thread was read from a thread released meanwhile (an ended main
  // thread that an exec from another thread replaced, or a process being reaped): read again.
  for (int read = 0; read < 8; ++read) {
    const auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
      return false;
    }
    const auto name_end = stat->rfind(") ");
    if (name_end == std::string::npos) {
      return false;
    }
    // The state (the first field after the name) is the main thread's alone, which may have
    // ended while other threads run on; the number of threads (the eighteenth) counts the whole
    // process, an ended main thread until it is the last.
    std::istringstream fields(stat->substr(name_end + 2));
    std::string state;
    long threads = 0;
    std::string field;
    fields >> state;
    for (int i = 0; i < 16; ++i) {
      fields >> field;
    }
    if (!(fields >> threads)) {
      return false;
    }
    if (threads != 0) {
      const bool ended = state == "Z" || state == "X";
      return !ended || threads > 1;
    }
  }
  return false;
}

bool signalled_or_gone(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto stat = util::read_file(proc + "/stat");
  const auto status = util::read_file(proc + "/status");
  if (!stat || !status || !process_alive(pid)) {
    return true;
  }
  // The flags are the seventh field after the name; PF_EXITING is set once it handles a fatal
  // signal, until it is a zombie.
  std::istringstream fields(stat->substr(stat->rfind(") ") + 2));
  std::string field;
  for (int i = 0; i < 7; ++i) {
    fields >> field;
  }
  const unsigned long flags = std::stoul(field);
  constexpr unsigned long kExiting = 0x4;
  if ((flags & kExiting) != 0) {
    return true;
  }
  // Signals sent to the thread (SigPnd) or to the whole process (ShdPnd) and not yet handled.
  for (const char* key : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const auto at = status->find(key);
    if (at == std::string::npos || status->compare(at + 9, 16, "0000000000000000") != 0) {
      return true;
    }
  }
  return false;
}

bool eventually_gone(pid_t pid) {
  return eventually([pid] { return !process_alive(pid); });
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

std::optional<uid_t> another_user_id() {
  std::optional<uid_t> found;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    if (entry->pw_uid != ::getuid()) {
      found = entry->pw_uid;
      break;
    }
  }
  ::endpwent();
  return found;
}

}  // namespace testing_support
