#pragma once

#include "local_api/jobs.h"
#include "local_api/request.h"
#include "util/fd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The server of the local API: one event loop that accepts and reads every connection
// without blocking, so idle or slow connections hold no thread, and a small pool of workers
// that answer driver requests (a stat() of the connector's folder and, for a new job, the
// shell's callback). `local_api::start` runs one for the life of the process; tests run their
// own and stop them.
namespace local_api {

class LocalApi;

struct ServerOptions {
  // Whole-request deadline: from the accept to the last byte awaited. An answer that does not
  // go out at once gets the same time again to be written.
  std::chrono::milliseconds request_timeout{5000};
  // Connections open at once, answered or not. At the bound, and when the process runs out of
  // descriptors, the connection open longest that is still being read or written is closed
  // without an answer to make room.
  std::size_t max_connections = 256;
  // Threads that answer driver requests.
  std::size_t workers = 4;
  // The longest pause of accepting while accept() keeps failing (out of descriptors or
  // memory, a listener that broke); pauses start at 10 ms and double.
  std::chrono::milliseconds max_accept_pause{1000};
};

class Server {
 public:
  // Takes the listening socket (made non-blocking here), sets up the event loop and starts the
  // workers. Fails with the operating system's text; nothing is left running then.
  static std::expected<std::unique_ptr<Server>, std::string> create(util::UniqueFd listener, LocalApi& api,
                                                                    ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops and joins the workers and closes every connection; the thread in `run` must have
  // returned first.
  ~Server();

  // Serves on the calling thread until `stop`. Never throws.
  void run() noexcept;
  // Makes `run` return and the workers end; queued driver requests are dropped unanswered.
  // Any thread.
  void stop();

  // Connections open now, in the loop or with a worker. Any thread.
  std::size_t open_connections() const { return open_.load(); }

 private:
  struct Connection {
    util::UniqueFd fd;
    std::uint32_t serial = 0;
    Clock::time_point deadline;
    std::uint32_t watched = 0;  // epoll events registered; 0: not in the epoll set
    RequestReader reader;
    bool writing = false;
    std::string_view unsent;  // the rest of the answer while writing; answers are never freed
  };
  using Connections = std::list<Connection>;  // by deadline, soonest first
  struct Slot {
    Connections::iterator at;
    std::uint32_t serial = 0;
    bool used = false;
  };
  struct Work {
    util::UniqueFd fd;
    DriverRequest request;
  };
  struct Unsent {
    util::UniqueFd fd;
    std::string_view rest;
  };

  Server(util::UniqueFd listener, LocalApi& api, ServerOptions options);

  void loop();
  int wait_ms(Clock::time_point now) const;
  void accept_ready(Clock::time_point now);
  void pause_accepting(Clock::time_point now);
  void admit(util::UniqueFd fd, Clock::time_point now);
  void on_event(std::uint64_t tag, Clock::time_point now);
  void read_from(Connections::iterator at, Clock::time_point now);
  void answer(Connections::iterator at, std::string_view reply, Clock::time_point now);
  void write_to(Connections::iterator at, Clock::time_point now);
  void watch(Connections::iterator at, std::uint32_t events);
  util::UniqueFd detach(Connections::iterator at);
  void close(Connections::iterator at);
  bool shed_oldest();
  void take_unsent(Clock::time_point now);

  void work() noexcept;
  void wake_loop();

  LocalApi& api_;
  const ServerOptions options_;
  util::UniqueFd listener_;
  util::UniqueFd epoll_;
  util::UniqueFd wake_;  // eventfd: stop, and answers handed back by the workers
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};

  // Touched by the loop thread only.
  Connections connections_;
  std::vector<Slot> by_fd_;
  std::uint32_t next_serial_ = 0;
  bool accepting_ = true;
  Clock::time_point resume_accepting_;
  std::chrono::milliseconds accept_pause_{0};

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<Work> work_;
  std::vector<std::thread> workers_;

  std::mutex unsent_mutex_;
  std::vector<Unsent> unsent_;
};

}  // namespace local_api
