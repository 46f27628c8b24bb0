#pragma once

#include "error_monitoring/envelope.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace error_monitoring::detail {

// The sender of one process's reports: a bounded queue of panics and one thread that turns each
// into an envelope and posts it, so that whoever reports never waits on the network. A panic
// left by a fatal-signal handler goes before the queue. One POST per report, with a total
// time-out; the answer, whatever it is, and any transport failure are dropped; nothing is ever
// retried, and a report that finds the queue full is dropped.
class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Config {
    std::string url;  // the envelope URL
    Origin origin;
    std::chrono::milliseconds request_timeout;
    bool loopback = false;  // the endpoint is on this machine: no proxy
    std::size_t capacity = 16;
  };

  // Starts the sending thread. Nothing when the system refuses the thread.
  static std::shared_ptr<Client> start(Config config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Queues `panic` and returns at once; false when the queue is full or the client stopping.
  bool submit(Panic panic);

  // Waits until every report queued before the call has been posted or dropped, at most
  // `timeout`; true when that happened. Returns false at once on the sending thread itself.
  bool flush(std::chrono::milliseconds timeout);

  // Stops the thread: reports still queued are dropped; a post under way may take up to
  // `timeout` to end, after which the thread is left to end by itself. Call once.
  void stop(std::chrono::milliseconds timeout);

 private:
  explicit Client(Config config) : config_(std::move(config)) {}
  void run() noexcept;
  void post(const Panic& panic) const noexcept;

  const Config config_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex mutex_;
  std::condition_variable progressed_;
  std::deque<Panic> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  bool ended_ = false;
};

}  // namespace error_monitoring::detail
