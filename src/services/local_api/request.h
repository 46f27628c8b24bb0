#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// One HTTP request of the local API, read from the bytes of its connection as they arrive,
// and the fixed answers. No input/output here: the server feeds the bytes and writes the
// answer.
namespace local_api {

// A connection is read at most this many bytes at a time.
inline constexpr std::size_t kReadChunk = 4096;
// A peer that has not finished its header block within this many bytes is cut off.
inline constexpr std::size_t kMaxHeaderBlock = 65536;
// The most body bytes awaited, whatever the content length says.
inline constexpr std::uint64_t kMaxBody = 16384;

struct Request {
  std::string method;                // first word of the request line; empty when missing
  std::string path;                  // second word; empty when missing
  std::string authorization;         // the last "authorization" value; empty when absent
  std::uint64_t content_length = 0;  // the last "content-length" as a number (0 when not one), at most `kMaxBody`
  std::string body;                  // everything after the header block, possibly beyond the content length
};

// Reads one request from the reads of a connection: the header block up to the first
// CR LF CR LF (at most `kMaxHeaderBlock` bytes), then the body until it holds the content
// length. Not thread-safe; one per connection.
class RequestReader {
 public:
  enum class Step {
    more,      // read again
    complete,  // `request()` holds the request
    drop,      // close the connection without an answer
  };

  // Takes the bytes of one read (at most `kReadChunk`, none empty).
  Step feed(std::string_view bytes);
  // The peer ended its side: a request whose header block is complete goes on with the body
  // that arrived; otherwise the connection closes unanswered.
  Step end_of_stream() const { return in_body_ ? Step::complete : Step::drop; }
  // The header block is complete (`request()` holds all but the rest of the body).
  bool head_complete() const { return in_body_; }

  Request& request() { return request_; }

 private:
  std::string head_;
  bool in_body_ = false;
  Request request_;
};

// The package and target of a valid driver request, for `LocalApi::ensure`.
struct DriverRequest {
  std::string package;
  std::string target;
};

class LocalApi;

// What a complete request gets: at once one of the fixed 401, 404 and 400 answers (the
// credential checked first, in constant time), or, for an authorised POST /drivers/ensure
// whose body is a valid `Ensure`, the driver request whose status will be the answer.
std::variant<std::string_view, DriverRequest> route(const LocalApi& api, const Request& request);

// The 200 answer for a status of `LocalApi::ensure` ("ready", "downloading" or "failed").
std::string_view status_answer(std::string_view status);

// Serves the request in `received`, the bytes a connection delivered before its peer ended
// its side, as the server does: read in chunks of `kReadChunk`, routed, and a driver request
// answered through `api.ensure` (which may call the shell's callback). Returns the answer
// bytes, or nothing when the connection would be closed unanswered. For checking the reading
// and answering without sockets.
std::optional<std::string> servir(LocalApi& api, std::string_view received);

// The answer bytes: "HTTP/1.1 {status} X", content-type application/json, content-length,
// "connection: close", a blank line and the compact JSON body. Each line ends with CR LF.
std::string answer(int status, std::string_view json_body);

}  // namespace local_api
