#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A real HTTP server on 127.0.0.1 with a port the system picks, answering on its own
// threads from a table of routes that may change while it runs. A path without a route
// answers 404. Handlers that wait (stalls, slow bodies) poll `stopping()` so that the
// destructor never hangs on them.
class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Recorded {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
  };

  enum class Framing { kContentLength, kChunked };

  HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  // Routes `path` (exact match, query ignored) for `method`, or for every method.
  void route(std::string path, Handler handler);
  void route(std::string method, std::string path, Handler handler);

  // `body` with a Content-Length, or chunked in pieces of `piece` bytes.
  void serve(std::string path, std::string body, Framing framing = Framing::kContentLength, std::size_t piece = 65536);
  // `status` with `body` (as text/plain).
  void answer(std::string path, int status, std::string body = {});
  void redirect(std::string path, std::string location, int status = 302);
  // Takes the request and sends nothing at all until the server stops.
  void stall(std::string path);
  // Sends `first` bytes of a body announced as `announced` bytes long (chunked when
  // absent), then nothing more until the server stops.
  void stall_after(std::string path, std::string first, std::optional<std::size_t> announced);
  // Announces `announced` bytes, sends `sent`, and closes the connection.
  void close_early(std::string path, std::string sent, std::size_t announced);
  // A chunked body of `count` copies of `piece`, one every `interval`.
  void trickle(std::string path, std::string piece, int count, std::chrono::milliseconds interval);

  // How many requests reached `path` so far.
  int hits(std::string_view path) const;
  // Waits until `path` has had `count` requests; false when `patient(timeout)` passed first.
  bool wait_for_hits(std::string_view path, int count, std::chrono::milliseconds timeout) const;
  std::vector<Recorded> requests() const;

  bool stopping() const { return stopping_.load(); }
  // Sleeps for `duration`, or less when the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds duration) const;

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable hit_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // (method or "", path)
  std::vector<Recorded> requests_;
};

}  // namespace testing_support
