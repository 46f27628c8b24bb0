#pragma once

#include "util/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace framework {

// The blocking worker pool: runs tasks that block for long (downloads, installs, process
// waits, keyring calls) off the UI thread. A task goes to an idle worker, or to a new one
// while fewer than `max_threads` exist; past that it waits in the queue. A worker idle for
// `keep_alive` ends. Tasks run in no particular order relative to each other.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{std::chrono::seconds(10)};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Lets queued and running tasks finish, then waits for every worker to end. Destroyed by
  // one of its own tasks (its last owner was captured there), it does not wait: the workers
  // end on their own once the queue is empty.
  ~BlockingPool();

  // Queues `task` and returns at once; it never waits for another task. What the task throws
  // is swallowed by the worker (wrap the task to turn it into an answer). Fails with the
  // system's text only when no worker exists and none could be started, the task then being
  // dropped unrun. Any thread.
  util::Expected<void, std::string> spawn(std::function<void()> task);

  // Workers alive now (busy or idle); for tests and benchmarks.
  std::size_t threads() const;

 private:
  struct State;
  static void work(std::shared_ptr<State> state) noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace framework
