/*
 * Turns the bytes of a connection into a request and picks its answer. `feed` gathers bytes until
 * the blank line, has `parse_head` fill in the request, and from then on only counts body bytes. A
 * complete request goes to `route`, which gives either a fixed answer or a driver request; the
 * status of the latter becomes an answer in `status_answer`. The fixed answers are built on first
 * use and stay for the life of the process, so a view of one can be kept while it is being sent.
 */
#include "services/local_api/request.h"

#include "services/drivers.h"
#include "services/local_api.h"
#include "util/json.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace local_api {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// An optional "+" and decimal digits that fit in 64 bits; anything else reads as 0. Capped at
// `kMaxBody`.
std::uint64_t content_length(std::string_view value) {
  // `from_chars` accepts no leading plus, so one is taken off here. A second one, as in "++5",
  // fails the digit test below and gives 0.
  if (value.starts_with('+')) {
    value.remove_prefix(1);
  }
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Digits alone can still overflow: twenty nines read as 0, so no body is awaited, while 99999
  // fits and is capped to 16384.
  if (error != std::errc() || end != value.data() + value.size()) {
    return 0;
  }
  return std::min(number, kMaxBody);
}

// The next word of `text` separated by white space, removed from `text`; empty when none.
std::string_view next_word(std::string_view& text) {
  const auto start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  // With no white space left the search gives `npos`, and the minimum makes the word run to the
  // end of the text.
  const auto end = std::min(text.find_first_of(kWhiteSpace), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// The request line and the two headers the API reads, from the header block (decoded text,
// without its final CR LF CR LF). Lines end at LF; a CR before it is dropped.
void parse_head(std::string_view block, Request& request) {
  bool first = true;
  while (!block.empty() || first) {
    const auto lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    if (lf == std::string_view::npos) {
      block = {};
    } else {
      block.remove_prefix(lf + 1);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
    }
    if (first) {
      first = false;
      // Each call consumes the word it returns, so these two must stay in this order. "POST /a
      // HTTP/1.1" gives "POST" and "/a"; the rest of the line is ignored.
      request.method = next_word(line);
      request.path = next_word(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string name(util::trim(line.substr(0, colon)));
    // Header names match in any case. Only ASCII letters are changed, whatever the locale, and
    // other bytes pass as they are.
    std::ranges::transform(name, name.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    const std::string_view value = util::trim(line.substr(colon + 1));
    if (name == "authorization") {
      request.authorization = std::string(value);
    } else if (name == "content-length") {
      request.content_length = content_length(value);
    }
  }
}

// The package and target of a valid `Ensure` body, or nothing.
std::optional<DriverRequest> read_ensure(std::string_view body) {
  const auto value = util::json::parse_strict(body);
  if (!value) {
    return std::nullopt;
  }
  const auto fields = util::json::Fields::of(*value);
  if (!fields) {
    return std::nullopt;
  }
  auto package = fields->string("package");
  auto target = fields->string("target");
  // `parse` serves only as a check here: the strings are passed on as they came. The two tests
  // before it keep an absent field from being dereferenced.
  if (!package || !target || !drivers::parse(*package, *target)) {
    return std::nullopt;
  }
  return DriverRequest{std::move(*package), std::move(*target)};
}

std::string json_answer(int status, std::string_view key, std::string_view value) {
  util::json::Json body = util::json::Json::object();
  body[std::string(key)] = value;
  return answer(status, util::json::compact(body));
}

// Made once and never destroyed: detached threads may still answer while the process exits.
const std::string& lasting(std::string text) { return *new std::string(std::move(text)); }

}  // namespace

RequestReader::Step RequestReader::feed(std::string_view bytes) {
  if (in_body_) {
    request_.body.append(bytes);
    return request_.body.size() >= request_.content_length ? Step::complete : Step::more;
  }
  // Steps back three bytes, since the last read may have ended inside the terminator. With 10
  // bytes held the search starts at 7, so a CR LF CR found there can be completed by the LF that
  // comes next.
  const std::size_t searched = head_.size() >= kHeaderEnd.size() ? head_.size() - (kHeaderEnd.size() - 1) : 0;
  head_.append(bytes);
  if (head_.size() > kMaxHeaderBlock) {
    return Step::drop;
  }
  if (head_.size() < kHeaderEnd.size()) {
    return Step::more;
  }
  // Earlier reads held no end of the block, so the search resumes where one could begin.
  const auto end = head_.find(kHeaderEnd, searched);
  if (end == std::string::npos) {
    return Step::more;
  }
  // Only the head is decoded; the body keeps its raw bytes. `parse_head` copies what it needs into
  // the request, so the decoded text need not outlive this statement.
  parse_head(util::utf8_lossy(std::string_view(head_).substr(0, end)), request_);
  // Bytes read past the blank line already belong to the body, so they are copied before `head_`
  // is emptied.
  request_.body.assign(head_, end + kHeaderEnd.size());
  head_ = {};
  in_body_ = true;
  // Without a content length the request is complete at once. With a length of 20 and 12 bytes
  // here, `feed` asks for more until 8 others arrive.
  return request_.body.size() >= request_.content_length ? Step::complete : Step::more;
}

std::optional<std::string> servir(LocalApi& api, std::string_view received) {
  RequestReader reader;
  auto step = RequestReader::Step::more;
  while (step == RequestReader::Step::more) {
    if (received.empty()) {
      step = reader.end_of_stream();
      break;
    }
    const std::string_view chunk = received.substr(0, kReadChunk);
    received.remove_prefix(chunk.size());
    step = reader.feed(chunk);
  }
  if (step == RequestReader::Step::drop) {
    return std::nullopt;
  }
  const auto routed = route(api, reader.request());
  if (const auto* fixed = std::get_if<std::string_view>(&routed)) {
    return std::string(*fixed);
  }
  const auto& driver = std::get<DriverRequest>(routed);
  return std::string(status_answer(api.ensure(driver.package, driver.target)));
}

std::string answer(int status, std::string_view json_body) {
  // The length is in bytes, not characters, so accented letters in UTF-8 count for more than one.
  return fmt::format(
      "HTTP/1.1 {} X\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status,
      json_body.size(), json_body);
}

std::variant<std::string_view, DriverRequest> route(const LocalApi& api, const Request& request) {
  static const std::string& unauthorized = lasting(json_answer(401, "error", "token inválido"));
  static const std::string& unknown_route = lasting(json_answer(404, "error", "rota desconhecida"));
  static const std::string& bad_request = lasting(json_answer(400, "error", "package (id@versão) e target inválidos"));
  // The credential comes first, so a caller without it gets the same 401 whatever its path or
  // body.
  if (!api.accepts(request.authorization)) {
    return unauthorized;
  }
  // Both are compared whole and with case: "post", or the path with a query string, gets the 404.
  if (request.method != "POST" || request.path != "/drivers/ensure") {
    return unknown_route;
  }
  auto ensure = read_ensure(request.body);
  if (!ensure) {
    return bad_request;
  }
  return std::move(*ensure);
}

std::string_view status_answer(std::string_view status) {
  static const std::string& ready = lasting(json_answer(200, "status", "ready"));
  static const std::string& downloading = lasting(json_answer(200, "status", "downloading"));
  static const std::string& failed = lasting(json_answer(200, "status", "failed"));
  if (status == "ready") {
    return ready;
  }
  if (status == "failed") {
    return failed;
  }
  // "downloading", the only other status.
  return downloading;
}

}  // namespace local_api
