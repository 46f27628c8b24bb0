#include "services/local_api/server.h"

#include "services/local_api.h"
#include "services/local_api/jobs.h"
#include "services/local_api/server_detail.h"
#include "util/net.h"
#include "util/panic.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

namespace local_api {

namespace {

// epoll tags: a connection's is its serial and descriptor, which never reach these.
constexpr std::uint64_t kListenerTag = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kWakeTag = kListenerTag - 1;

std::uint64_t tag_of(int fd, std::uint32_t serial) {
  return (static_cast<std::uint64_t>(serial) << 32) | static_cast<std::uint32_t>(fd);
}

// How far a connection has come: the order in which connections are closed to make room. One
// that has sent part of a header block, or garbage, goes before one that has sent nothing yet or
// whose complete request was refused its credential (a client writes just after connect(), so
// its first bytes may come a moment after the accept: it must not stand below a refused head),
// which go before an authorised request still receiving its body; an answer being written goes
// last. Within a standing the oldest goes first.
enum Standing : std::size_t { kIncomplete, kRefused, kAuthorised, kAnswering, kStandings };

// A request to shed: nothing asked, or `kAsked + standing`, the highest standing that may be closed.
constexpr std::size_t kAsked = 1;

// Raises `asked` to `rank` (asked or not before). Any thread.
void ask_up_to(std::atomic<std::size_t>& asked, Standing rank) {
  const std::size_t wanted = kAsked + rank;
  for (std::size_t current = asked.load(); current < wanted && !asked.compare_exchange_weak(current, wanted);) {
  }
}

// Connections accepted per readiness of the listener before the loop turns to the others.
constexpr int kAcceptBatch = 64;
constexpr std::chrono::milliseconds kFirstAcceptPause{10};

// Errors of accept() that belong to one connection (already gone, refused by a filter), after
// which the next accept may well succeed.
bool connection_error(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string last_error_text() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

// One event loop: its own epoll set with the shared listener (each readiness wakes one
// loop) and the connections it accepted, until their request is complete or their answer
// written. Everything but `wake`, `request_shed`, `request_shed_for_descriptors`,
// `shed_request_taken` and `hand_back` runs on the loop's own thread.
class Server::Loop {
 public:
  explicit Loop(Server& server) : server_(server) {}

  util::Expected<void, std::string> open() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event wake_event{.events = EPOLLIN, .data = {.u64 = kWakeTag}};
    if (!epoll_ || !wake_ || !watch_listener() ||
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake_event) != 0) {
      return std::unexpected(last_error_text());
    }
    return {};
  }

  // Serves until the server stops. Never throws.
  void run() noexcept {
    ++server_.loops_running_;
    server_.loops_running_.notify_all();
    while (!server_.stopping_) {
      try {
        loop();
      } catch (...) {
        // Out of memory while handling an event: that connection is lost; serving goes on.
        util::panic::report(fmt::format("API local: {}", util::panic::describe(std::current_exception())));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // Wakes the loop: to see that the server stops, or to take answers handed back.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  // Asks the loop to bring the server back to its bound (`shed_above_bound`) with connections
  // of standing `rank` or lower: the least advanced that any loop held when the server went
  // past it. Any thread.
  void request_shed(Standing rank) {
    ask_up_to(shed_asked_, rank);
    wake();
  }

  // Asks the loop to close one connection of standing `rank` or lower, the least advanced that
  // any loop held, if a connection still waits in the listener's queue by then: another loop
  // ran out of descriptors. Any thread.
  void request_shed_for_descriptors(Standing rank) {
    ask_up_to(shed_for_descriptors_asked_, rank);
    wake();
  }

  // The last `request_shed` has been taken up. Any thread.
  bool shed_request_taken() const { return shed_asked_.load() == 0; }

  // The rest of an answer that a worker could not write at once; any thread.
  void hand_back(util::UniqueFd fd, std::string_view rest) {
    {
      const std::lock_guard lock(unsent_mutex_);
      unsent_.push_back(Unsent{std::move(fd), rest});
    }
    wake();
  }

 private:
  struct Connection {
    util::UniqueFd fd;
    std::uint32_t serial = 0;
    Clock::time_point deadline;
    std::uint32_t watched = 0;  // epoll events registered; 0: not in the epoll set
    RequestReader reader;
    Standing standing = kRefused;  // nothing read yet
    bool judged = false;           // the head is complete and its credential checked
    bool writing = false;
    std::string_view unsent;  // the rest of the answer while writing; answers are never freed
  };
  using Connections = std::list<Connection>;  // by deadline, soonest first
  struct Slot {
    Connections::iterator at;
    std::uint32_t serial = 0;
    bool used = false;
  };
  struct Unsent {
    util::UniqueFd fd;
    std::string_view rest;
  };

  bool watch_listener() {
    epoll_event event{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.u64 = kListenerTag}};
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, server_.listener_.get(), &event) == 0;
  }

  void loop() {
    std::array<epoll_event, 64> events{};
    while (!server_.stopping_) {
      const int count =
          ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms(Clock::now()));
      if (count < 0 && errno != EINTR) {
        // Not expected with a valid epoll set; never spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const auto now = Clock::now();
      for (int i = 0; i < count; ++i) {
        on_event(events[static_cast<std::size_t>(i)].data.u64, now);
      }
      while (!connections_.empty() && connections_.front().deadline <= now) {
        close(connections_.begin());
      }
      if (!accepting_ && now >= resume_accepting_) {
        if (watch_listener()) {
          accepting_ = true;
        } else {
          pause_accepting(now);
        }
      }
    }
  }

  // Until the soonest deadline or the end of a pause of accepting; -1: no end.
  int wait_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    if (!connections_.empty()) {
      next = connections_.front().deadline;
    }
    if (!accepting_) {
      next = next ? std::min(*next, resume_accepting_) : resume_accepting_;
    }
    if (!next) {
      return -1;
    }
    if (*next <= now) {
      return 0;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<decltype(wait)>(wait, std::numeric_limits<int>::max()));
  }

  void on_event(std::uint64_t tag, Clock::time_point now) {
    if (tag == kListenerTag) {
      accept_ready(now);
      return;
    }
    if (tag == kWakeTag) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
      // The asking loop went by counts of its moment: by now the connections it counted here
      // may have ended or come further, and other loops or the workers may have made room. Only
      // what still needs room is closed, and only from the standings it allowed.
      if (const std::size_t asked = shed_asked_.exchange(0); asked != 0) {
        shed_above_bound(static_cast<Standing>(asked - kAsked));
      }
      // Another loop ran out of descriptors; by now the connection it saw waiting may have
      // been taken by a loop that made room itself, and then nothing is closed.
      if (const std::size_t asked = shed_for_descriptors_asked_.exchange(0); asked != 0 && connection_waiting()) {
        shed_one(static_cast<Standing>(asked - kAsked));
      }
      take_unsent(now);
      return;
    }
    const auto fd = static_cast<std::size_t>(tag & 0xffffffffU);
    const auto serial = static_cast<std::uint32_t>(tag >> 32);
    // An event for a connection closed earlier in the same batch, whose descriptor may
    // already belong to a newer one, is stale.
    if (fd >= by_fd_.size() || !by_fd_[fd].used || by_fd_[fd].serial != serial) {
      return;
    }
    const auto at = by_fd_[fd].at;
    if (at->writing) {
      write_to(at);
    } else {
      read_from(at, now);
    }
  }

  void accept_ready(Clock::time_point now) {
    const std::size_t bound = server_.options_.max_connections;
    bool shed_for_descriptors = false;
    int accepted = 0;
    for (int attempt = 0; attempt < kAcceptBatch; ++attempt) {
      if (server_.open_ >= bound && least_advanced_loop().holder == nullptr) {
        // What is open is with the workers; they end soon.
        pause_accepting(now);
        return;
      }
      util::UniqueFd fd{::accept4(server_.listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
      if (!fd) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          return;
        }
        if (connection_error(error)) {
          continue;
        }
        // accept() fails for want of a descriptor before it looks at the queue: close a
        // connection only while one is waiting, or a loop woken with another would close one
        // for a connection that the other loop took.
        if ((error == EMFILE || error == ENFILE) && !shed_for_descriptors && connection_waiting()) {
          shed_for_descriptors = true;
          const auto [holder, rank] = least_advanced_loop();
          if (holder == this && shed_one(rank)) {
            continue;
          }
          if (holder != nullptr && holder != this) {
            // Its descriptor comes free in a moment; try again after a short pause.
            holder->request_shed_for_descriptors(rank);
          }
        }
        // Out of descriptors or memory, or a listener that no longer accepts: the error
        // persists while the listener stays readable, so stop asking for a while.
        pause_accepting(now);
        return;
      }
      ++accepted;
      accept_pause_ = std::chrono::milliseconds(0);
      // Read first: a request that came in one write is complete at once and goes to a worker,
      // out of reach of the shedding below.
      admit(std::move(fd), now);
      if (server_.open_ > bound) {
        if (const auto [holder, rank] = least_advanced_loop(); holder == this) {
          shed_above_bound(rank);
        } else if (holder != nullptr) {
          holder->request_shed(rank);
        }
      }
    }
    if (accepted == 0) {
      // A whole batch of failures that looked like single connections' own.
      pause_accepting(now);
    }
  }

  struct Holder {
    Loop* holder = nullptr;
    Standing rank = kIncomplete;
  };
  // The lowest standing that any loop holds, and the loop holding the most connections of it;
  // no loop when none holds any. The other loops' counts may be a moment old: the holder sheds
  // only what it finds it still holds.
  Holder least_advanced_loop() const {
    for (std::size_t standing = 0; standing < kStandings; ++standing) {
      Loop* holder = nullptr;
      std::size_t most = 0;
      for (const auto& loop : server_.loops_) {
        if (const std::size_t held = loop->held_[standing].load(std::memory_order_relaxed); held > most) {
          most = held;
          holder = loop.get();
        }
      }
      if (holder != nullptr) {
        return {holder, static_cast<Standing>(standing)};
      }
    }
    return {};
  }

  void pause_accepting(Clock::time_point now) {
    accept_pause_ = std::clamp(accept_pause_ * 2, kFirstAcceptPause, server_.options_.max_accept_pause);
    resume_accepting_ = now + accept_pause_;
    if (accepting_) {
      // Out of the set rather than masked: a hang-up would still be reported with no events.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, server_.listener_.get(), nullptr);
      accepting_ = false;
    }
  }

  Connections::iterator add(util::UniqueFd fd, Clock::time_point now) {
    const auto index = static_cast<std::size_t>(fd.get());
    if (index >= by_fd_.size()) {
      by_fd_.resize(std::max(index + 1, by_fd_.size() * 2));
    }
    const auto at = connections_.emplace(connections_.end());
    at->fd = std::move(fd);
    at->serial = ++next_serial_;
    at->deadline = now + server_.options_.request_timeout;
    by_fd_[index] = Slot{at, at->serial, true};
    ++held_[at->standing];
    return at;
  }

  void admit(util::UniqueFd fd, Clock::time_point now) {
    const auto at = add(std::move(fd), now);
    ++server_.open_;
    // A client usually sends its request right after connecting: read before waiting.
    read_from(at, now);
  }

  void read_from(Connections::iterator at, Clock::time_point now) {
    std::array<char, kReadChunk> chunk;
    const ssize_t n = ::recv(at->fd.get(), chunk.data(), chunk.size(), 0);
    RequestReader::Step step = RequestReader::Step::more;
    if (n > 0) {
      step = at->reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      step = at->reader.end_of_stream();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      step = RequestReader::Step::drop;
    }
    switch (step) {
      case RequestReader::Step::more:
        // Part of a head, or garbage: below one that has sent nothing yet.
        if (n > 0 && !at->judged && !at->reader.head_complete() && at->standing != kIncomplete) {
          set_standing(at, kIncomplete);
        }
        if (!at->judged && at->reader.head_complete()) {
          at->judged = true;
          set_standing(at, server_.api_.accepts(at->reader.request().authorization) ? kAuthorised : kRefused);
        }
        watch(at, EPOLLIN);
        return;
      case RequestReader::Step::drop:
        close(at);
        return;
      case RequestReader::Step::complete:
        break;
    }
    auto routed = route(server_.api_, at->reader.request());
    if (const auto* fixed = std::get_if<std::string_view>(&routed)) {
      answer(at, *fixed, now);
      return;
    }
    Work work{detach(at), std::move(std::get<DriverRequest>(routed)), this};
    {
      const std::lock_guard lock(server_.work_mutex_);
      server_.work_.push_back(std::move(work));
    }
    server_.work_ready_.notify_one();
  }

  void answer(Connections::iterator at, std::string_view reply, Clock::time_point now) {
    set_standing(at, kAnswering);
    at->writing = true;
    at->unsent = reply;
    at->deadline = now + server_.options_.request_timeout;
    connections_.splice(connections_.end(), connections_, at);
    write_to(at);
  }

  void write_to(Connections::iterator at) {
    const auto sent = util::send_some(at->fd.get(), at->unsent);
    if (!sent) {
      close(at);
      return;
    }
    at->unsent.remove_prefix(*sent);
    if (at->unsent.empty()) {
      close(at);
      return;
    }
    watch(at, EPOLLOUT);
  }

  void watch(Connections::iterator at, std::uint32_t events) {
    if (at->watched == events) {
      return;
    }
    epoll_event event{.events = events, .data = {.u64 = tag_of(at->fd.get(), at->serial)}};
    if (::epoll_ctl(epoll_.get(), at->watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, at->fd.get(), &event) != 0) {
      close(at);
      return;
    }
    at->watched = events;
  }

  // Takes the connection out of the loop, still open and counted.
  util::UniqueFd detach(Connections::iterator at) {
    if (at->watched != 0) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, at->fd.get(), nullptr);
    }
    by_fd_[static_cast<std::size_t>(at->fd.get())].used = false;
    util::UniqueFd fd = std::move(at->fd);
    --held_[at->standing];
    connections_.erase(at);
    return fd;
  }

  void close(Connections::iterator at) {
    forget(at);
    --server_.open_;
  }

  // Closes the connection without taking it off the count of open connections.
  void forget(Connections::iterator at) {
    // Closing the descriptor also takes it out of the epoll set: nothing else refers to it.
    by_fd_[static_cast<std::size_t>(at->fd.get())].used = false;
    --held_[at->standing];
    connections_.erase(at);
  }

  // A connection waits in the listener's queue.
  bool connection_waiting() const {
    pollfd listener{.fd = server_.listener_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
  }

  void set_standing(Connections::iterator at, Standing standing) {
    --held_[at->standing];
    ++held_[standing];
    at->standing = standing;
  }

  // The connection of the lowest standing, the oldest of them (the list holds the connections
  // being read in the order they came), if that standing is `rank` or lower; end() otherwise.
  Connections::iterator least_advanced(Standing rank) {
    auto least = connections_.end();
    for (auto at = connections_.begin(); at != connections_.end(); ++at) {
      if (at->standing <= rank && (least == connections_.end() || at->standing < least->standing)) {
        least = at;
        if (least->standing == kIncomplete) {
          break;
        }
      }
    }
    return least;
  }

  // Closes the least advanced connection if it stands at `rank` or lower; false when there is
  // none.
  bool shed_one(Standing rank) {
    const auto least = least_advanced(rank);
    if (least == connections_.end()) {
      return false;
    }
    close(least);
    return true;
  }

  // Closes the least advanced connections of standing `rank` or lower while the server holds
  // more than its bound. Each takes its place off the count before it closes, and only from
  // above the bound: loops that shed at once, and workers that end connections meanwhile,
  // never bring the server below its bound by shedding.
  void shed_above_bound(Standing rank) {
    for (auto least = least_advanced(rank); least != connections_.end() && server_.release_above_bound();
         least = least_advanced(rank)) {
      forget(least);
    }
  }

  void take_unsent(Clock::time_point now) {
    std::vector<Unsent> handed;
    {
      const std::lock_guard lock(unsent_mutex_);
      handed.swap(unsent_);
    }
    for (auto& unsent : handed) {
      const auto at = add(std::move(unsent.fd), now);
      set_standing(at, kAnswering);
      at->writing = true;
      at->unsent = unsent.rest;
      watch(at, EPOLLOUT);
    }
  }

  Server& server_;
  util::UniqueFd epoll_;
  util::UniqueFd wake_;  // eventfd

  Connections connections_;
  std::vector<Slot> by_fd_;
  std::uint32_t next_serial_ = 0;
  bool accepting_ = true;
  Clock::time_point resume_accepting_;
  std::chrono::milliseconds accept_pause_{0};

  // The connections of each standing in connections_, for the other loops.
  std::array<std::atomic<std::size_t>, kStandings> held_{};
  // From other loops that need room (see `kAsked`): down to the bound, and one while a
  // connection waits for a descriptor.
  std::atomic<std::size_t> shed_asked_{0};
  std::atomic<std::size_t> shed_for_descriptors_asked_{0};

  std::mutex unsent_mutex_;
  std::vector<Unsent> unsent_;
};

util::Expected<std::unique_ptr<Server>, std::string> Server::create(util::UniqueFd listener, LocalApi& api,
                                                                    ServerOptions options) {
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_error_text());
  }
  std::unique_ptr<Server> server(new Server(std::move(listener), api, options));
  const std::size_t loops = std::max<std::size_t>(1, options.loops);
  for (std::size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>(*server);
    if (auto opened = loop->open(); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    server->loops_.push_back(std::move(loop));
  }
  // On a failure below, the destructor stops and joins the threads already started.
  try {
    for (const auto& loop : server->loops_) {
      server->threads_.emplace_back([l = loop.get()] { l->run(); });
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i) {
      server->threads_.emplace_back([s = server.get()] { s->work(); });
    }
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
  for (std::size_t running = server->loops_running_; running < loops; running = server->loops_running_) {
    server->loops_running_.wait(running);
  }
  return server;
}

Server::Server(util::UniqueFd listener, LocalApi& api, ServerOptions options)
    : api_(api), options_(options), listener_(std::move(listener)) {}

Server::~Server() {
  stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

bool Server::release_above_bound() {
  for (std::size_t open = open_.load(); open > options_.max_connections;) {
    if (open_.compare_exchange_weak(open, open - 1)) {
      return true;
    }
  }
  return false;
}

void detail::ask_to_shed_incomplete(Server& server, std::size_t loop) {
  Server::Loop& asked = *server.loops_.at(loop);
  asked.request_shed(kIncomplete);
  while (!asked.shed_request_taken()) {
    std::this_thread::yield();
  }
}

void Server::stop() {
  {
    const std::lock_guard lock(work_mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (const auto& loop : loops_) {
    loop->wake();
  }
}

void Server::work() noexcept {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(work_mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (stopping_) {
        return;
      }
      work = std::move(work_.front());
      work_.pop_front();
    }
    try {
      const std::string_view reply = status_answer(api_.ensure(work.request.package, work.request.target));
      const auto sent = util::send_some(work.fd.get(), reply);
      if (sent && *sent < reply.size()) {
        // The peer's window is full: its loop writes the rest when it can.
        work.from->hand_back(std::move(work.fd), reply.substr(*sent));
        continue;
      }
    } catch (...) {
      // The connection closes unanswered; the worker goes on.
      util::panic::report(fmt::format("API local: {}", util::panic::describe(std::current_exception())));
    }
    work.fd.reset();
    --open_;
  }
}

}  // namespace local_api
