#include "framework/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace framework {

// Shared by the pool and its workers, so that it outlives whichever lets go last.
struct BlockingPool::State {
  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

// The pool whose worker the current thread is, if any.
thread_local const void* current_pool = nullptr;

}  // namespace

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>()) { state_->options = options; }

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  if (current_pool == state_.get()) {
    return;
  }
  state_->ended.wait(lock, [this] { return state_->threads == 0; });
}

util::Expected<void, std::string> BlockingPool::spawn(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return {};
  }
  if (state_->threads < state_->options.max_threads) {
    try {
      std::thread(&BlockingPool::work, state_).detach();
      ++state_->threads;
    } catch (const std::system_error& error) {
      if (state_->threads == 0) {
        state_->queue.pop_back();
        return std::unexpected(std::string(error.what()));
      }
      // The workers that exist take the task when they are free.
    }
  }
  return {};
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::work(std::shared_ptr<State> state) noexcept {
  current_pool = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty() && !state->stopping) {
      ++state->idle;
      const bool woken = state->wake.wait_for(lock, state->options.keep_alive,
                                              [&state] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woken) {
        break;
      }
    }
    if (state->queue.empty()) {
      break;  // stopping, and nothing left to run
    }
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task's own wrapper turns failures into answers; nothing may leave the worker.
    }
    task = nullptr;  // what the task captured goes now, outside the lock
    lock.lock();
  }
  --state->threads;
  state->ended.notify_all();
}

}  // namespace framework
