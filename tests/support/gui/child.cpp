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
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) {
      environment.push_back(prefix + *value);
    }
  }
  util::SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(setup.actions(), STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  auto args = util::c_strings(argv);
  auto envp = util::c_strings(environment);
  const int error =
      ::posix_spawnp(&pid_, argv.front().c_str(), setup.actions(), setup.attr(), args.data(), envp.data());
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
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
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
