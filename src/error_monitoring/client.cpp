#include "error_monitoring/client.h"

#include "error_monitoring/fatal_hooks.h"
#include "util/http.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace error_monitoring::detail {

namespace {

// The answer is never read; a peer that sends a large one only wastes its own effort.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 10;

}  // namespace

std::shared_ptr<Client> Client::start(Config config) {
  std::shared_ptr<Client> client(new Client(std::move(config)));
  try {
    client->thread_ = std::thread([self = client] { self->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  client->thread_id_ = client->thread_.get_id();
  return client;
}

Client::~Client() {
  // A thread still joinable here would end the process; `stop` joins or detaches it.
  if (thread_.joinable()) {
    thread_.detach();
  }
}

bool Client::submit(Panic panic) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= config_.capacity) {
      return false;
    }
    queue_.push_back(std::move(panic));
    ++queued_;
  }
  wake();
  return true;
}

bool Client::flush(std::chrono::milliseconds timeout) {
  if (std::this_thread::get_id() == thread_id_) {
    return false;
  }
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  return progressed_.wait_for(lock, timeout, [&] { return finished_ >= target || ended_; }) && finished_ >= target;
}

void Client::stop(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  bool ended = false;
  {
    std::unique_lock lock(mutex_);
    ended = progressed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  if (std::this_thread::get_id() == thread_id_) {
    return;
  }
  if (ended) {
    thread_.join();
  } else {
    // The thread holds its own reference to this client and ends after its post.
    thread_.detach();
  }
}

void Client::run() noexcept {
  set_sending_thread(static_cast<pid_t>(::syscall(SYS_gettid)));
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
    }
    std::optional<Panic> fatal;
    try {
      fatal = take_signal_panic();
    } catch (...) {
      // Out of memory while copying it out: the dying thread need not wait any longer.
      signal_panic_sent();
      continue;
    }
    if (fatal) {
      post(*fatal);
      signal_panic_sent();
      continue;
    }
    std::optional<Panic> next;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        next.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (!next) {
      wait_for_wake();
      continue;
    }
    post(*next);
    {
      std::lock_guard lock(mutex_);
      ++finished_;
    }
    progressed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    finished_ += queue_.size();
    queue_.clear();
    ended_ = true;
  }
  progressed_.notify_all();
}

void Client::post(const Panic& panic) const noexcept {
  try {
    util::http::Request request;
    request.method = "POST";
    request.url = config_.url;
    // The only header of the transport's own; the empty ones keep curl from adding its
    // "Accept: */*" and "Expect: 100-continue".
    request.headers = {"content-type: application/x-sentry-envelope", "Accept:", "Expect:"};
    request.body = envelope(panic, config_.origin, new_event_id(), std::chrono::system_clock::now());
    request.options.total_timeout = config_.request_timeout;
    request.options.loopback = config_.loopback;
    request.max_body = kMaxAnswerBytes;
    // Whatever came back, an answer of any status or a transport failure, is dropped: a report
    // is sent once or lost.
    static_cast<void>(util::http::request(request));
  } catch (...) {
    // Out of memory while writing the envelope: the report is lost, the thread goes on.
  }
}

}  // namespace error_monitoring::detail
