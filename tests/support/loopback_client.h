#pragma once

#include "support/timing.h"
#include "util/fd.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// What an HTTP client saw of one answer.
struct HttpAnswer {
  long status = 0;
  std::string content_type;
  std::string body;
};

// One request with libcurl, proxies ignored, at most `patient(timeout)` in all. `headers` are
// whole header lines ("authorization: Bearer ..."). Fails with curl's error text.
std::expected<HttpAnswer, std::string> curl_request(const std::string& method, const std::string& url,
                                                    const std::vector<std::string>& headers = {},
                                                    const std::string& body = {},
                                                    std::chrono::milliseconds timeout = kPatience);

// A plain TCP connection to 127.0.0.1, for peers that must misbehave byte by byte.
class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; an unconnected object on failure (see `connected`).
  explicit RawConnection(std::uint16_t port);

  bool connected() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // Sends every byte; false when the peer is gone (no SIGPIPE).
  bool send(std::string_view bytes);

  // Ends the sending direction; the peer reads the end of the stream.
  void shutdown_write();

  // Closes with a reset instead of an orderly end.
  void reset();

  struct Received {
    std::string bytes;
    bool closed = false;  // the peer ended or reset the connection; false: `limit` ran out first
  };
  // Reads until the peer closes the connection or `patient(limit)` has passed.
  Received receive(std::chrono::milliseconds limit = kPatience);

  // Waits until the program at the other end has taken every byte sent so far off its socket,
  // so that what is sent next reaches it in a read of its own; false when that did not happen
  // within `eventually`'s ceiling. Reads the kernel's table of TCP sockets.
  bool wait_until_read() const;

 private:
  util::UniqueFd fd_;
};

}  // namespace testing_support
