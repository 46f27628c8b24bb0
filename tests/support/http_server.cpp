/*
 * Runs an httplib server on its own thread and sends each request through `dispatch`, which
 * records it and looks up a handler in `routes_`. The functions that set up bodies, stalls and
 * redirects just register handlers through `route`. `mutex_` guards the routes and the recorded
 * requests, and `hit_` wakes tests that wait for a request. Handlers that wait do so through
 * `pause`, which ends early once the destructor has set `stopping_`.
 */
#include "support/http_server.h"

#include "support/timing.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

constexpr const char* kOctets = "application/octet-stream";

}  // namespace

HttpServer::HttpServer() {
  // Binding happens here, before the thread starts, so the port is known and a failure can be
  // thrown to the caller.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { dispatch(request, response); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  // Connections the client left open must not hold the destructor up for long.
  server_.set_keep_alive_timeout(1);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a server whose accept loop runs; before that it would be lost and
  // the destructor would wait forever.
  while (!server_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() {
  // The flag goes up before `stop()` so that handlers waiting in `pause` return; otherwise the
  // join below could wait for them without end.
  stopping_ = true;
  server_.stop();
  thread_.join();
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The empty method is the key that `dispatch` falls back to when the request's own method has no
// route.
void HttpServer::route(std::string path, Handler handler) { route("", std::move(path), std::move(handler)); }

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  // The handler is copied under the lock and called after it is released. A stalling handler
  // therefore does not block other requests, and a test may replace a route while its old handler
  // still runs.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.headers, request.body});
    // A HEAD request is answered by the GET route but stays recorded as HEAD.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    auto it = routes_.find({method, request.path});
    if (it == routes_.end()) {
      it = routes_.find({"", request.path});
    }
    if (it != routes_.end()) {
      handler = it->second;
    }
  }
  // The request is recorded before its handler runs, so `wait_for_hits` also sees requests that
  // are then stalled.
  hit_.notify_all();
  if (!handler) {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  handler(request, response);
}

void HttpServer::serve(std::string path, std::string body, Framing framing, std::size_t piece) {
  // httplib calls the content provider after the handler has returned, so the body is shared with
  // it rather than borrowed from the handler's scope.
  auto shared = std::make_shared<const std::string>(std::move(body));
  route(std::move(path), [shared, framing, piece](const httplib::Request&, httplib::Response& response) {
    // An empty body leaves a provider nothing to write, so it is set directly.
    if (framing == Framing::kContentLength && shared->empty()) {
      response.set_content("", kOctets);
      return;
    }
    if (framing == Framing::kContentLength) {
      response.set_content_provider(shared->size(), kOctets,
                                    [shared, piece](size_t offset, size_t length, httplib::DataSink& sink) {
                                      // `length` is what remains of the body, and httplib calls
                                      // again at the new offset until all is sent. With 150000
                                      // bytes and a piece of 65536 the writes are 65536, 65536 and
                                      // 18928 bytes.
                                      return sink.write(shared->data() + offset, std::min(length, piece));
                                    });
      return;
    }
    response.set_chunked_content_provider(kOctets, [shared, piece](size_t offset, httplib::DataSink& sink) {
      // A chunked body has no announced length, so its end must be signalled with `done()`; an
      // empty body gets there on the first call.
      if (offset >= shared->size()) {
        sink.done();
        return true;
      }
      return sink.write(shared->data() + offset, std::min(piece, shared->size() - offset));
    });
  });
}

void HttpServer::answer(std::string path, int status, std::string body) {
  route(std::move(path), [status, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, "text/plain");
  });
}

void HttpServer::redirect(std::string path, std::string location, int status) {
  route(std::move(path),
        [location = std::move(location), status](const httplib::Request&, httplib::Response& response) {
          response.set_redirect(location, status);
          response.set_content("moved", "text/plain");
        });
}

void HttpServer::stall(std::string path) {
  route(std::move(path), [this](const httplib::Request&, httplib::Response& response) {
    // `pause` returns true after a full 20 ms and false once the server stops, which is what ends
    // this loop.
    while (pause(std::chrono::milliseconds(20))) {
    }
    response.status = 503;
  });
}

void HttpServer::stall_after(std::string path, std::string first, std::optional<std::size_t> announced) {
  route(std::move(path),
        [this, first = std::move(first), announced](const httplib::Request&, httplib::Response& response) {
          // `first` is captured by value because the provider outlives this call of the handler.
          auto provide = [this, first](size_t offset, httplib::DataSink& sink) {
            // The first call comes at offset 0 and sends `first`; the next comes at `first.size()`
            // and waits. With an empty `first` the offset stays 0, so the first call already
            // waits.
            if (offset == 0 && !first.empty()) {
              return sink.write(first.data(), first.size());
            }
            while (pause(std::chrono::milliseconds(20))) {
            }
            return false;
          };
          if (announced) {
            response.set_content_provider(
                *announced, kOctets,
                [provide](size_t offset, size_t, httplib::DataSink& sink) mutable { return provide(offset, sink); });
          } else {
            response.set_chunked_content_provider(kOctets, provide);
          }
        });
}

void HttpServer::close_early(std::string path, std::string sent, std::size_t announced) {
  route(std::move(path), [sent = std::move(sent), announced](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(announced, kOctets, [sent](size_t offset, size_t, httplib::DataSink& sink) {
      // With 10 bytes in `sent` and 100 announced, the call at offset 0 writes 10 and the call at
      // offset 10 fails the transfer.
      if (offset < sent.size()) {
        return sink.write(sent.data() + offset, sent.size() - offset);
      }
      return false;  // drops the connection short of the announced length
    });
  });
}

void HttpServer::trickle(std::string path, std::string piece, int count, std::chrono::milliseconds interval) {
  route(std::move(path),
        [this, piece = std::move(piece), count, interval](const httplib::Request&, httplib::Response& response) {
          // The count lives on the heap so that copies of the provider share it, and it is made
          // inside the handler so that each request starts from 0.
          auto sent = std::make_shared<int>(0);
          response.set_chunked_content_provider(kOctets,
                                                [this, piece, count, interval, sent](size_t, httplib::DataSink& sink) {
                                                  // This test comes before the pause, so the body ends
                                                  // without a wait after the last piece: 3 pieces take
                                                  // 2 intervals.
                                                  if (*sent == count) {
                                                    sink.done();
                                                    return true;
                                                  }
                                                  if (*sent > 0 && !pause(interval)) {
                                                    return false;
                                                  }
                                                  ++*sent;
                                                  return sink.write(piece.data(), piece.size());
                                                });
        });
}

int HttpServer::hits(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::ranges::count_if(requests_, [&](const Recorded& r) { return r.path == path; }));
}

bool HttpServer::wait_for_hits(std::string_view path, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The wait gives up `mutex_` while it sleeps, which lets `dispatch` add requests, and the count
  // is taken again at each wake-up. Requests made before the call count too.
  return hit_.wait_for(lock, patient(timeout), [&] {
    return std::ranges::count_if(requests_, [&](const Recorded& r) { return r.path == path; }) >= count;
  });
}

std::vector<HttpServer::Recorded> HttpServer::requests() const {
  // The list is copied under the lock, so the caller's copy does not change as more requests
  // arrive.
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::pause(std::chrono::milliseconds duration) const {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) {
      return false;
    }
    // Sleeping in slices of at most 5 ms lets a long pause notice the stop soon after it is asked
    // for.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
  }
  // The flag is read once more, since the server may have stopped during the last slice or
  // `duration` may be zero.
  return !stopping_;
}

}  // namespace testing_support
