#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A child process the test starts and ends itself: started with the test's environment plus
// `env` (a pair without a value removes the variable), its output appended to `log` (or
// inherited when empty), reaped by its own pid. Destroying a running child kills it.
class Child {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  Child(std::vector<std::string> argv, const Env& env, const std::filesystem::path& log = {});
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The exit status (128 + signal for a signal) once the child ended within
  // `patient(timeout)`; nothing when it still runs then.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testing_support
