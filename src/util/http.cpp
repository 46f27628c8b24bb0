/*
 * Sends HTTP and HTTPS requests through libcurl, checks whether a URL names this machine, and
 * words status codes. `request` drives a transfer: `Easy::create` settles the handle's fixed
 * options, `set_headers` attaches the header list, and `curl_easy_perform` then calls `on_header`
 * and `on_body`, which fill one `Collector` on the stack of `request`. The callbacks run inside
 * that call, so the `Collector` needs no lock. `is_loopback_url` sends nothing: it compares the
 * text first and then asks libcurl's URL parser to agree.
 */
#include "util/http.h"

#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>

namespace util::http {

namespace {

constexpr long kMaxRedirects = 10;

// `Easy::create` calls this before `curl_easy_init`. Threads that arrive together wait in
// `call_once` until the set-up is done.
void global_init_once() {
  static std::once_flag once;
  // The first handle sets libcurl up for the whole process; it is never torn down, since
  // a download worker may still be running when the program ends.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  // libcurl allocates the text, so it is copied out and given back with `curl_free`. A part the
  // URL lacks, such as a user, comes back as an error code and so as `nullopt`.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// The loopback name that `authority` is, alone or with a port; nothing when it is none.
std::optional<std::string_view> loopback_host(std::string_view authority) {
  for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (authority == host) {
      return host;
    }
    if (!authority.starts_with(host) || authority.substr(host.size(), 1) != ":") {
      continue;
    }
    const std::string_view port = authority.substr(host.size() + 1);
    const auto number = parse_unsigned<std::uint16_t>(port);
    // `localhost:8080` passes, and so does `localhost:` with its empty port; `localhost:0` is
    // refused. `127.0.0.1.example.com` never gets here, because a dot and not a colon follows the
    // name.
    if (port.empty() || (number && *number != 0)) {
      return host;
    }
  }
  return std::nullopt;
}

// Both sides of a header lookup go through this, so names compare with plain equality. The
// `unsigned char` parameter matters: `std::tolower` is undefined for most negative values, which a
// plain `char` may hold.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into `text`, so `on_header` copies it before libcurl reuses the buffer.
// Line ends are cut only at the back, where a header line carries its CR LF.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What the two callbacks share with `request`. `too_large` tells the size limit from other write
// failures, which libcurl reports with the same code.
struct Collector {
  Response response;
  std::size_t max_body = 0;
  bool too_large = false;
};

// Returning anything but the line's full length would abort the transfer, so lines that are not
// stored are still counted in full.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  const std::string_view line(data, size * count);
  // Each response of a redirect chain starts with its status line; only the last one counts.
  if (line.starts_with("HTTP/")) {
    collector->response.headers.clear();
    return line.size();
  }
  // `Content-Type: text/html` is stored as `content-type` and `text/html`. Only the first colon
  // splits, so a URL in the value stays whole; the blank line that ends the headers has none and
  // is skipped.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    collector->response.headers.emplace_back(lowercase(line.substr(0, colon)),
                                             std::string(trim_blanks(line.substr(colon + 1))));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<Collector*>(user);
  const size_t n = size * count;
  // Checked before the append, so the body never grows past `max_body`; exactly that size passes.
  // Returning 0 for a non-empty piece makes libcurl stop the transfer.
  if (collector->response.body.size() + n > collector->max_body) {
    collector->too_large = true;
    return 0;
  }
  collector->response.body.append(data, n);
  return n;
}

}  // namespace

Expected<Easy, std::string> Easy::create(const std::string& url, const Options& options) {
  global_init_once();
  Easy easy;
  easy.handle_.reset(curl_easy_init());
  if (!easy.handle_) {
    return std::unexpected(std::string("curl_easy_init falhou"));
  }
  // The handle keeps a raw pointer to this buffer, so it sits on the heap, where a move of `Easy`
  // leaves its address alone. `error_text` reads an empty first byte as no detailed message.
  easy.error_buffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  easy.error_buffer_[0] = '\0';
  CURL* h = easy.handle_.get();

  CURLcode rc = CURLE_OK;
  // Keeps the first failure: later calls still run, but cannot overwrite it, so one check after
  // them all is enough.
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) {
      rc = result;
    }
  };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error_buffer_.get()));
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  // No Accept-Encoding is sent and nothing is decoded; chunked framing is still undone.
  set(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects));
  if (options.loopback) {
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  }
  if (rc != CURLE_OK) {
    return std::unexpected(easy.error_text(rc));
  }
  return easy;
}

Expected<void, std::string> Easy::set_headers(const std::vector<std::string>& headers) {
  Slist list;
  for (const auto& header : headers) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (grown == nullptr) {
      return std::unexpected(std::string("sem memória para os cabeçalhos"));
    }
    // The new head is the old one whenever the list was not empty, so ownership is let go first;
    // `reset` alone would free the list it is about to hold.
    static_cast<void>(list.release());
    list.reset(grown);
  }
  const CURLcode rc = curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, list.get());
  if (rc != CURLE_OK) {
    return std::unexpected(error_text(rc));
  }
  // libcurl stores only the pointer, so the list must live in the object. The former list is freed
  // here, once the handle no longer points at it. An empty `headers` gives a null list, which
  // clears earlier headers.
  headers_ = std::move(list);
  return {};
}

std::string Easy::error_text(CURLcode code) const {
  if (error_buffer_ && error_buffer_[0] != '\0') {
    return error_buffer_.get();
  }
  return curl_easy_strerror(code);
}

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = lowercase(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) {
      return value;
    }
  }
  return std::nullopt;
}

Expected<Response, std::string> request(const Request& req) {
  auto easy = Easy::create(req.url, req.options);
  if (!easy) {
    return std::unexpected(easy.error());
  }
  if (auto headers = easy->set_headers(req.headers); !headers) {
    return std::unexpected(headers.error());
  }
  CURL* h = easy->get();
  Collector collector;
  collector.max_body = req.max_body;

  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) {
      rc = result;
    }
  };
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector));
  if (req.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (req.method != "GET" || req.body) {
    // Setting post fields already makes the request a POST, so another method, a `GET` with a body
    // included, has to be named.
    if (req.method != "POST") {
      set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
    }
    // `body` ends with this block, so libcurl has to take its own copy. The size is set first
    // because it decides how much is copied: a NUL inside the body then does not cut it short. An
    // absent body counts as an empty one.
    const std::string& body = req.body ? *req.body : std::string();
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str()));
  }
  if (rc != CURLE_OK) {
    return std::unexpected(easy->error_text(rc));
  }

  rc = curl_easy_perform(h);
  // Asked before `rc`, since a stop by `on_body` also fails the transfer and libcurl's write error
  // would hide the real cause.
  if (collector.too_large) {
    return std::unexpected(fmt::format("resposta maior que {} bytes", req.max_body));
  }
  if (rc != CURLE_OK) {
    return std::unexpected(easy->error_text(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &collector.response.status);
  return std::move(collector.response);
}

bool is_loopback_url(std::string_view url, LoopbackScheme schemes) {
  // A NUL would end the text early for the parser below.
  if (url.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string_view scheme;
  if (url.starts_with("http://")) {
    scheme = "http";
  } else if (schemes == LoopbackScheme::kHttpOrHttps && url.starts_with("https://")) {
    scheme = "https";
  } else {
    return false;
  }
  // The address as written: URL parsers normalise hosts (127.1 reads as 127.0.0.1, %68 as h),
  // and only the three spellings are let through.
  const std::string_view rest = url.substr(scheme.size() + 3);
  const auto host = loopback_host(rest.substr(0, rest.find_first_of("/?#")));
  if (!host) {
    return false;
  }
  const CurlUrl parsed{curl_url()};
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  // An absent part is `nullopt`, which never equals a text, so a URL whose scheme cannot be read
  // back is refused as well.
  if (url_part(parsed.get(), CURLUPART_SCHEME) != scheme || url_part(parsed.get(), CURLUPART_USER) ||
      url_part(parsed.get(), CURLUPART_PASSWORD) || url_part(parsed.get(), CURLUPART_OPTIONS)) {
    return false;
  }
  return url_part(parsed.get(), CURLUPART_HOST) == *host;
}

std::string status_text(long status) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // The scan may cover the whole table, so its order has no effect: 404 gives `404 Not Found`,
  // while 599 matches no entry and gives `599` with no blank after it.
  for (const auto& phrase : kPhrases) {
    if (phrase.code == status) {
      return fmt::format("{} {}", status, phrase.text);
    }
  }
  return fmt::format("{}", status);
}

}  // namespace util::http
