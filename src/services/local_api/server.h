#pragma once

#include "services/local_api/request.h"
#include "util/fd.h"
#include "util/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The server of the local API: a few event loops that accept and read connections without
// blocking, so idle or slow connections hold no thread, and a small pool of workers that
// answer driver requests (a stat() of the connector's folder and, for a new job, the shell's
// callback). `local_api::start` runs one for the life of the process; tests run their own and
// stop them.
namespace local_api {

class LocalApi;
class Server;

namespace detail {
void ask_to_shed_incomplete(Server& server, std::size_t loop);
}  // namespace detail

struct ServerOptions {
  // Whole-request deadline: from the accept to the last byte awaited. An answer that does not
  // go out at once gets the same time again to be written.
  std::chrono::milliseconds request_timeout{5000};
  // Connections open at once, answered or not. At the bound, and when the process runs out of
  // descriptors, a connection still being read or written is closed without an answer to make
  // room: the one that has come least far (part of a request head, or garbage, then nothing
  // sent yet or a head refused its credential, then an authorised request awaiting its body,
  // then an answer being written), the oldest of them. Only while more than the bound are open (or a connection
  // waits for a descriptor), and never one that has come further than the least advanced
  // connection open when room was needed. A request that arrives whole in its first read goes
  // to a worker at once and is never closed for room.
  std::size_t max_connections = 256;
  // Event loops sharing the listener; more than one keeps accepting and reading going on a
  // machine whose cores are all busy.
  std::size_t loops = 2;
  // Threads that answer driver requests.
  std::size_t workers = 4;
  // The longest pause of accepting while accept() keeps failing (out of descriptors or
  // memory, a listener that broke); pauses start at 10 ms and double.
  std::chrono::milliseconds max_accept_pause{1000};
};

class Server {
 public:
  // Takes the listening socket (made non-blocking here), sets up the event loops and starts
  // their threads and the workers; returns once every loop runs. Fails with the operating
  // system's text; nothing is left running then.
  static util::Expected<std::unique_ptr<Server>, std::string> create(util::UniqueFd listener, LocalApi& api,
                                                                     ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops and joins every thread and closes every connection.
  ~Server();

  // Connections open now, in a loop or with a worker. Any thread.
  std::size_t open_connections() const { return open_.load(); }

 private:
  friend void detail::ask_to_shed_incomplete(Server& server, std::size_t loop);
  class Loop;
  struct Work {
    util::UniqueFd fd;
    DriverRequest request;
    Loop* from = nullptr;  // takes the rest of an answer that did not go out at once
  };

  Server(util::UniqueFd listener, LocalApi& api, ServerOptions options);
  // Takes one connection off the count if more than the bound are open, for a loop that then
  // closes it; false when the server is at or below its bound. Any thread.
  bool release_above_bound();
  void stop();
  void work() noexcept;

  LocalApi& api_;
  const ServerOptions options_;
  util::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> loops_running_{0};

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<Work> work_;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace local_api
