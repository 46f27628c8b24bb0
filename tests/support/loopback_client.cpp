/*
 * Talks to a loopback server in two ways. `curl_request` makes one whole HTTP request with a fresh
 * curl handle and returns either the answer or curl's error text. `RawConnection` is a bare TCP
 * socket for sending arbitrary bytes, closing half of the connection or resetting it. Its
 * `wait_until_read` reads the kernel's socket table to learn when the peer has consumed what was
 * sent.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

namespace testing_support {

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  // curl may deliver a body in several parts, so each is appended. Returning less than the full
  // size would make curl abort the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The port of an IPv4 socket address, as the kernel's socket table writes it.
std::uint16_t port_of(const sockaddr_in& address) { return ntohs(address.sin_port); }

// The queues of the open loopback connection from `local` to `remote` in /proc/net/tcp: the
// bytes its socket sent that the peer has not acknowledged, and the bytes it received that its
// program has not read. Nothing when no such connection is listed.
struct Queues {
  unsigned long unacknowledged = 0;
  unsigned long unread = 0;
};
std::optional<Queues> loopback_queues(std::uint16_t local, std::uint16_t remote) {
  std::unique_ptr<FILE, int (*)(FILE*)> table(std::fopen("/proc/net/tcp", "re"), &std::fclose);
  if (!table) {
    return std::nullopt;
  }
  char line[512];
  std::fgets(line, sizeof line, table.get());  // the column names
  while (std::fgets(line, sizeof line, table.get()) != nullptr) {
    unsigned local_host = 0;
    unsigned local_port = 0;
    unsigned remote_host = 0;
    unsigned remote_port = 0;
    unsigned state = 0;
    Queues queues;
    // The slot number is skipped and not counted, which leaves seven fields. They are hexadecimal:
    // port 8080 stands there as 1F90.
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &local_host, &local_port, &remote_host, &remote_port,
                    &state, &queues.unacknowledged, &queues.unread) != 7) {
      continue;
    }
    // The kernel writes an address as its network-order word read as a number, as htonl gives
    // it; a connection that closed lingers in the table with other states.
    constexpr unsigned kEstablished = 1;
    if (state == kEstablished && local_host == htonl(INADDR_LOOPBACK) && remote_host == htonl(INADDR_LOOPBACK) &&
        local_port == local && remote_port == remote) {
      return queues;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<HttpAnswer, std::string> curl_request(const std::string& method, const std::string& url,
                                                    const std::vector<std::string>& headers, const std::string& body,
                                                    std::chrono::milliseconds timeout) {
  // The static makes the global setup run once, at the first request, and later calls reuse its
  // result.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) {
    return std::unexpected(std::string("curl_global_init failed"));
  }
  const std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
  if (!curl) {
    return std::unexpected(std::string("curl_easy_init failed"));
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& header : headers) {
    // `release` hands the list over before the append, which returns its head; keeping the old
    // pointer as well would free the list twice.
    list.reset(curl_slist_append(list.release(), header.c_str()));
  }
  // Without this curl waits a second for "100 Continue" before sending larger bodies.
  list.reset(curl_slist_append(list.release(), "Expect:"));
  HttpAnswer answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The star turns off proxies for all hosts, including those set in the environment, so loopback
  // requests go straight to the server.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // This replaces just the method's name in the request; whether a body is sent depends on the
  // options set further down.
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(patient(timeout).count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  // A POST sends its body even when it is empty. curl does not copy the data, so `body` must last
  // until the transfer ends, and the explicit size lets it contain null bytes.
  if (method == "POST" || !body.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (method == "GET" && body.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(curl.get());
  // This covers failures of the transfer, such as a refused connection or a timeout. An HTTP
  // status like 404 is still an answer.
  if (code != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  // The pointer belongs to the curl handle, so the text is copied before the handle is freed; it
  // stays null when the answer has no Content-Type.
  const char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  answer.content_type = type != nullptr ? type : "";
  return answer;
}

RawConnection::RawConnection(std::uint16_t port) {
  util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) {
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  // The socket is stored after the connect succeeded, so a failure at either step leaves `fd_`
  // empty.
  fd_ = std::move(fd);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take fewer bytes than offered: if it takes 6 of 10, the loop goes round for
    // the other 4. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
    // SIGPIPE that would end the test.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::wait_until_read() const {
  sockaddr_in self{};
  sockaddr_in peer{};
  socklen_t length = sizeof self;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    return false;
  }
  // The call above wrote the address length it used into `length`, so it is set again.
  length = sizeof peer;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return false;
  }
  // Both ends of the connection are in the table, and both conditions are needed. Nothing
  // unacknowledged on our side means that the bytes reached the peer's kernel; nothing unread on
  // the peer's side means that its program took them from there.
  return eventually([&] {
    const auto ours = loopback_queues(port_of(self), port_of(peer));
    const auto theirs = loopback_queues(port_of(peer), port_of(self));
    return ours && theirs && ours->unacknowledged == 0 && theirs->unread == 0;
  });
}

// The peer sees the end of the input, while `receive` can still read its answer.
void RawConnection::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

void RawConnection::reset() {
  // Lingering switched on with a time of zero makes the close send a reset instead of the normal
  // end of a connection, so the option must be set before the descriptor is closed.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  fd_.reset();
}

RawConnection::Received RawConnection::receive(std::chrono::milliseconds limit) {
  Received received;
  const auto deadline = std::chrono::steady_clock::now() + patient(limit);
  for (;;) {
    // The time left is worked out anew in each round, so a peer that sends a little at a time
    // cannot extend the limit. Less than a whole millisecond counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return received;
    }
    pollfd waiting{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // The time ran out or the poll failed: what has arrived so far is returned with `closed` left
    // as it was.
    if (ready <= 0) {
      return received;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero means that the peer ended its side, and an error such as a reset is reported as closed
    // too; bytes received earlier are kept.
    if (n <= 0) {
      received.closed = true;
      return received;
    }
    received.bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace testing_support
