#include "local_api.h"

#include "drivers.h"
#include "install/secret.h"
#include "util/files.h"
#include "util/net.h"
#include "util/json.h"
#include "util/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <thread>
#include <vector>

namespace local_api {

namespace fs = std::filesystem;
using util::json::Json;

Slot ATUAL;

namespace {

constexpr std::size_t kReadChunk = 4096;
// A peer that has not finished its header block within this many bytes is cut off.
constexpr std::size_t kMaxHeaderBlock = 65536;
// The most body bytes awaited, whatever the content length says.
constexpr std::uint64_t kMaxBody = 16384;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

constexpr std::string_view kReady = "ready";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kFailed = "failed";

std::string job_key(std::string_view package, std::string_view target) {
  std::string key;
  key.reserve(package.size() + 1 + target.size());
  key.append(package).append("|").append(target);
  return key;
}

// One recv() of up to `kReadChunk` bytes appended to `buffer`; 0 at the end of the stream.
// The socket's receive time-out makes a silent peer fail here with EAGAIN.
std::expected<std::size_t, std::error_code> read_some(int fd, std::string& buffer) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n >= 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(util::last_error());
    }
  }
}

std::expected<void, std::error_code> set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(micros / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(util::last_error());
  }
  return {};
}

// An optional "+" and decimal digits that fit in 64 bits; anything else reads as 0. Capped at
// `kMaxBody`.
std::uint64_t content_length(std::string_view value) {
  if (value.starts_with('+')) {
    value.remove_prefix(1);
  }
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) {
    return 0;
  }
  return std::min(number, kMaxBody);
}

struct Request {
  std::string method;
  std::string path;
  std::string authorization;
  std::uint64_t content_length = 0;
};

// The next word of `text` separated by white space, removed from `text`; empty when none.
std::string_view next_word(std::string_view& text) {
  const auto start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const auto end = std::min(text.find_first_of(kWhiteSpace), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

Request parse_head(std::string_view block) {
  Request request;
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
      request.method = next_word(line);
      request.path = next_word(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string name(util::trim(line.substr(0, colon)));
    std::ranges::transform(name, name.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    const std::string_view value = util::trim(line.substr(colon + 1));
    if (name == "authorization") {
      request.authorization = std::string(value);
    } else if (name == "content-length") {
      request.content_length = content_length(value);
    }
  }
  return request;
}

// Compares every byte when the lengths match, so the time taken does not tell where a wrong
// token differs from the right one.
bool same_credential(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return difference == 0;
}

std::string answer(int status, const Json& body) {
  const std::string text = util::json::compact(body);
  return fmt::format(
      "HTTP/1.1 {} X\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status,
      text.size(), text);
}

std::string error_answer(int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = message;
  return answer(status, body);
}

// The package and target of a valid `Ensure` body, or nothing.
std::optional<std::pair<std::string, std::string>> read_ensure(std::string_view body) {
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
  if (!package || !target || !drivers::parse(*package, *target)) {
    return std::nullopt;
  }
  return std::pair{std::move(*package), std::move(*target)};
}

std::string respond(LocalApi& api, const Request& request, std::string_view body) {
  if (!same_credential(request.authorization, "Bearer " + api.token())) {
    return error_answer(401, "token inválido");
  }
  if (request.method != "POST" || request.path != "/drivers/ensure") {
    return error_answer(404, "rota desconhecida");
  }
  const auto ensure = read_ensure(body);
  if (!ensure) {
    return error_answer(400, "package (id@versão) e target inválidos");
  }
  Json status = Json::object();
  status["status"] = api.ensure(ensure->first, ensure->second);
  return answer(200, status);
}

// Runs for the life of the process; exceptions stay inside.
void accept_forever(util::UniqueFd listener, LocalApi* api) noexcept {
  for (;;) {
    util::UniqueFd connection{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    if (!connection) {
      // Out of descriptors or memory: give the connection threads a moment to finish instead
      // of spinning on an accept that keeps failing.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    try {
      std::thread([api, conn = std::move(connection)]() mutable noexcept {
        try {
          (void)servir(*api, std::move(conn));
        } catch (...) {  // NOLINT(bugprone-empty-catch): the connection just closes
        }
      }).detach();
    } catch (...) {  // NOLINT(bugprone-empty-catch): no thread; the connection closes unanswered
    }
  }
}

}  // namespace

LocalApi::LocalApi(std::string url, std::string token, fs::path connector_dir, OnEnsure on_ensure, Tuning tuning)
    : url_(std::move(url)),
      token_(std::move(token)),
      connector_dir_(std::move(connector_dir)),
      on_ensure_(std::move(on_ensure)),
      tuning_(std::move(tuning)) {}

std::string_view LocalApi::ensure(const std::string& package, const std::string& target) {
  if (drivers::is_installed(connector_dir_, package, target)) {
    return kReady;
  }
  {
    const std::lock_guard lock(jobs_mutex_);
    const auto job = jobs_.find(job_key(package, target));
    if (job != jobs_.end()) {
      const auto created = job->second.created();
      if (!created || now() - *created >= kJobLifetime) {
        jobs_.erase(job);
        return kFailed;
      }
      return kDownloading;
    }
    jobs_.emplace(job_key(package, target), Job::running(now()));
  }
  if (on_ensure_) {
    try {
      on_ensure_(package, target);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the job stays running; the 600-second rule ends it
    }
  }
  return kDownloading;
}

void LocalApi::finalizar(const std::string& package, const std::string& target, bool ok) {
  const std::lock_guard lock(jobs_mutex_);
  if (ok) {
    jobs_.erase(job_key(package, target));
  } else {
    jobs_.insert_or_assign(job_key(package, target), Job::failed());
  }
}

std::expected<void, std::error_code> servir(LocalApi& api, util::UniqueFd connection) {
  const int fd = connection.get();
  if (auto set = set_read_timeout(fd, api.read_timeout()); !set) {
    return set;
  }

  std::string buffer;
  std::size_t header_end = 0;
  for (;;) {
    const auto got = read_some(fd, buffer);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return {};
    }
    if (buffer.size() > kMaxHeaderBlock) {
      return {};
    }
    if (buffer.size() < kHeaderEnd.size()) {
      continue;
    }
    if (const auto found = buffer.find(kHeaderEnd); found != std::string::npos) {
      header_end = found;
      break;
    }
  }

  const Request request = parse_head(util::utf8_lossy(std::string_view(buffer).substr(0, header_end)));
  std::string body = buffer.substr(header_end + kHeaderEnd.size());
  buffer = {};
  while (body.size() < request.content_length) {
    const auto got = read_some(fd, body);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      break;
    }
  }

  const std::string reply = respond(api, request, body);
  return util::write_all(fd, reply);
}

std::expected<Listener, std::string> listen_loopback() {
  auto fd = util::listen_loopback(0);
  if (!fd) {
    return std::unexpected(fd.error().message());
  }
  const auto port = util::bound_port(fd->get());
  if (!port) {
    return std::unexpected(port.error().message());
  }
  return Listener{std::move(*fd), *port};
}

std::expected<void, std::string> start(fs::path data_root, fs::path connector_dir, OnEnsure on_ensure) {
  // Serialises concurrent starts, so the slot check below and the final set cannot race.
  static std::mutex starting;
  const std::lock_guard lock(starting);
  if (ATUAL.get() != nullptr) {
    return std::unexpected(std::string("a API local já foi iniciada"));
  }

  auto listener = listen_loopback();
  if (!listener) {
    return std::unexpected(std::move(listener.error()));
  }
  auto token = install::secret::random_hex(32);
  if (!token) {
    return std::unexpected(token.error().display());
  }
  std::string url = fmt::format("http://127.0.0.1:{}", listener->port);

  // On a new machine the data root may not exist yet; the connector still needs this file.
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  Json file = Json::object();
  file["token"] = *token;
  file["url"] = url;
  // The file holds the bearer token: it is created 0600 before its first byte, and a reader
  // sees the old or the new content, never a partial one.
  if (auto written = util::replace_file(data_root / "local-api.json", data_root / "local-api.json.tmp",
                                        util::json::pretty(file), 0600);
      !written) {
    return std::unexpected(written.error().message());
  }

  auto api =
      std::make_unique<LocalApi>(std::move(url), std::move(*token), std::move(connector_dir), std::move(on_ensure));
  try {
    std::thread(accept_forever, std::move(listener->fd), api.get()).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
  // Lives for the rest of the process, like the accept thread that uses it.
  ATUAL.set(api.release());
  return {};
}

std::optional<std::pair<std::string, std::string>> ambiente() {
  const LocalApi* api = ATUAL.get();
  if (api == nullptr) {
    return std::nullopt;
  }
  return std::pair{api->url(), api->token()};
}

}  // namespace local_api
