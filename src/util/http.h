#pragma once

#include "util/result.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::http {

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What every request of the launcher settles before it goes out.
struct Options {
  // Bounds the whole exchange, connection and body included.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // For peers on 127.0.0.1: no proxy of any kind, whatever the environment says.
  bool loopback = false;
  // Follows up to 10 redirects, to http and https addresses only.
  bool follow_redirects = true;
};

// One configured easy handle with the buffers that must live as long as it does.
//
// Every handle made here talks http and https only (redirects included), verifies TLS
// peers and host names, hands the body over as it came on the wire (no content decoding:
// the bytes saved are the bytes that were signed), and never raises signals, so it is safe
// on any thread. Moving keeps the buffers where the handle expects them.
class Easy {
 public:
  // A handle for `url` with `options` applied. Fails with curl's text when the handle
  // cannot be created or an option is refused (a libcurl built without https, say).
  static Expected<Easy, std::string> create(const std::string& url, const Options& options);

  CURL* get() const { return handle_.get(); }

  // Request headers ("Name: value"); replaces any set before.
  Expected<void, std::string> set_headers(const std::vector<std::string>& headers);

  // The most precise text for a failed transfer: curl's detailed message for this handle
  // when it left one, else the generic text of `code`.
  std::string error_text(CURLcode code) const;

 private:
  Easy() = default;
  CurlHandle handle_;
  std::unique_ptr<char[]> error_buffer_;
  Slist headers_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is; absent: no body
  Options options;
  // A longer answer fails the request, so a peer cannot fill the memory.
  std::size_t max_body = std::size_t{16} << 20;
};

struct Response {
  long status = 0;
  // Headers of the final response in arrival order, names in lowercase.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request and waits for the whole answer. Any status is a response; errors are
// transport failures (name, connection, TLS, time-out, refused protocol, a body larger than
// `max_body`) with curl's text. Blocks the calling thread up to the total time-out; any
// thread may call it.
Expected<Response, std::string> request(const Request& request);

// The schemes that `is_loopback_url` lets through.
enum class LoopbackScheme {
  kHttp,         // "http://" alone
  kHttpOrHttps,  // "http://" or "https://"
};

// True when `url` is addressed to this machine by one of the loopback names the launcher's
// peers use, written exactly so: the scheme in lowercase ("http://", or also "https://" with
// LoopbackScheme::kHttpOrHttps); then the whole authority is "127.0.0.1", "localhost" or
// "[::1]" byte for byte, alone or followed by ":" and a port (decimal digits whose value is 1
// to 65535; an empty port is no port); then the end, or a "/", "?" or "#" and the rest. So no
// user part, no other spelling of the host (127.1, upper case, escapes, 127.0.0.1.example.com),
// and the whole address must also parse as a URL with that very host, which refuses characters
// no client sends. Never fails; any thread.
bool is_loopback_url(std::string_view url, LoopbackScheme schemes);

// "404 Not Found": the status code, a blank and its standard reason phrase; the code alone
// when the status has no registered phrase.
std::string status_text(long status);

}  // namespace util::http
