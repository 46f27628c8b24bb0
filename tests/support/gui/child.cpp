/*
 * Starts one process with an edited copy of the test's environment and reaps it by pid. The first
 * successful waitpid stores the status, and waiting, polling and killing consult that stored value
 * first, so a pid that was already reaped is not signalled or waited for again.
 */
#include "support/gui/child.h"

#include "support/timing.h"
#include "util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace testing_support {

Child::Child(std::vector<std::string> argv, const Env& env, const std::filesystem::path& log) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  for (const auto& [key, value] : env) {
    const std::string prefix = key + "=";
    // The "=" belongs to the match: removing HOME must leave HOMEPAGE alone. Erasing first also
    // leaves one entry per name.
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) {
      environment.push_back(prefix + *value);
    }
  }
  util::SpawnSetup setup;
  setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  if (!log.empty()) {
    setup.open(STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the open above, since it copies whatever stdout then refers to.
    setup.dup2(STDOUT_FILENO, STDERR_FILENO);
  }
  setup.close_from(STDERR_FILENO + 1);
  auto args = util::c_strings(argv);
  auto envp = util::c_strings(environment);
  const int error = setup.spawn(&pid_, argv.front().c_str(), args.data(), envp.data(), true);
  if (error != 0) {
    throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(error));
  }
}

Child::~Child() { kill_now(); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ < 0) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + patient(timeout);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout polls once.
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Child::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

void Child::kill_now() {
  if (pid_ <= 0 || status_) {
    return;
  }
  ::kill(pid_, SIGKILL);
  static_cast<void>(wait(std::chrono::seconds(10)));
}

}  // namespace testing_support
