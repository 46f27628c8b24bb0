#pragma once

#include "util/fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// The loopback HTTP API through which the connector service asks the launcher for driver
// packages: POST /drivers/ensure with a bearer token, answered at once with "ready",
// "downloading" or "failed". A package that is neither installed nor being fetched becomes a
// driver job, and the shell's callback hands it to the UI.
namespace local_api {

using Clock = std::chrono::steady_clock;

// Called with (package, target) when a new driver job starts, on the connection thread that
// created it, outside the job lock and before the answer is written. May run on any thread
// and concurrently with itself; what it throws is dropped.
using OnEnsure = std::function<void(const std::string& package, const std::string& target)>;

// A running job older than this answers "failed" once, so a request the UI never answered
// does not stay "downloading" forever.
inline constexpr std::chrono::seconds kJobLifetime{600};

// Every read of a connection waits at most this long.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};

// A driver job: running since the monotonic instant it was created (which never changes),
// or failed.
class Job {
 public:
  static Job running(Clock::time_point created) { return Job(created); }
  static Job failed() { return Job(std::nullopt); }

  bool is_failed() const { return !created_.has_value(); }
  // The creation instant of a running job; nothing for a failed one.
  std::optional<Clock::time_point> created() const { return created_; }

 private:
  explicit Job(std::optional<Clock::time_point> created) : created_(created) {}
  std::optional<Clock::time_point> created_;
};

// Knobs that only tests turn: the monotonic clock the job ages are measured with and the read
// time-out of a connection.
struct Tuning {
  std::function<Clock::time_point()> now;  // empty: Clock::now
  std::chrono::milliseconds read_timeout = kReadTimeout;
};

// The running API: its address and token (fixed at start), the connector's data folder under
// which installed drivers are looked up, the callback, and the driver job table. Every member
// function may be called from any thread.
class LocalApi {
 public:
  LocalApi(std::string url, std::string token, std::filesystem::path connector_dir, OnEnsure on_ensure,
           Tuning tuning = {});
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // "http://127.0.0.1:{port}", no trailing slash.
  const std::string& url() const { return url_; }
  // 64 lowercase hexadecimal characters.
  const std::string& token() const { return token_; }
  const std::filesystem::path& connector_dir() const { return connector_dir_; }
  std::chrono::milliseconds read_timeout() const { return tuning_.read_timeout; }

  // The state of a driver request, for a package and target that `drivers::parse` accepts:
  // "ready" when the package is installed (the jobs are not touched); "failed" once for a
  // failed job or a running one `kJobLifetime` old or older, which is then removed;
  // "downloading" for a younger running job; and, with no job, "downloading" after recording a
  // new running job and calling the callback. Of concurrent calls for one key exactly one
  // creates the job. Blocks on a stat() and the callback.
  std::string_view ensure(const std::string& package, const std::string& target);

  // Ends the driver job of (package, target): with `ok` the job is removed (if any), without
  // it a failed job replaces whatever was there, so the next `ensure` answers "failed".
  void finalizar(const std::string& package, const std::string& target, bool ok);

 private:
  Clock::time_point now() const { return tuning_.now ? tuning_.now() : Clock::now(); }

  const std::string url_;
  const std::string token_;
  const std::filesystem::path connector_dir_;
  const OnEnsure on_ensure_;
  const Tuning tuning_;

  std::mutex jobs_mutex_;
  std::map<std::string, Job> jobs_;  // key "{package}|{target}"
};

// Serves exactly one request read from `connection` against `api` and closes the connection.
// Every read waits at most `api.read_timeout()`; a time-out, an early end, a header block over
// 65,536 bytes or a failed read closes the connection without an answer. The answer is
// "HTTP/1.1 {code} X" with content-type, content-length and "connection: close" and a compact
// JSON body: 401 for a wrong credential, 404 for anything but POST /drivers/ensure, 400 for a
// bad body, 200 with the `ensure` status. Writing to a closed connection fails here with EPIPE
// rather than raising SIGPIPE. Returns the input/output error, which callers may drop.
// Blocking; runs on the connection's own thread.
std::expected<void, std::error_code> servir(LocalApi& api, util::UniqueFd connection);

// A TCP listener on 127.0.0.1 with the port the operating system chose.
struct Listener {
  util::UniqueFd fd;
  std::uint16_t port = 0;
};

// Opens a close-on-exec listener on 127.0.0.1:0. Fails with the operating system's text.
std::expected<Listener, std::string> listen_loopback();

// The process-wide slot of the running API: empty until `start` succeeds, then set once and
// never cleared. The API it holds lives until the process ends.
class Slot {
 public:
  // The running API, or nullptr. Any thread, no lock.
  LocalApi* get() const noexcept { return api_.load(std::memory_order_acquire); }

 private:
  friend std::expected<void, std::string> start(std::filesystem::path data_root, std::filesystem::path connector_dir,
                                                OnEnsure on_ensure);
  void set(LocalApi* api) noexcept { api_.store(api, std::memory_order_release); }

  std::atomic<LocalApi*> api_{nullptr};
};

extern Slot ATUAL;

// Starts the process's local API: refuses a second start ("a API local já foi iniciada")
// before binding anything; binds 127.0.0.1 on a port the system picks; makes a fresh token;
// creates the data root when missing and replaces `local-api.json` in it (mode 0600 from the
// first byte; {"token", "url"} pretty-printed, no final line feed); starts the accept thread
// (one detached thread per connection, never joined) and only then sets `ATUAL`. Errors are
// the operating system's text or the token error's display text; after a failure nothing runs,
// no socket stays open, the slot stays empty and `on_ensure` is dropped uncalled (a
// `local-api.json` already written stays). Blocking on small file writes; meant for the UI
// thread's start-up hook, but safe from any thread.
std::expected<void, std::string> start(std::filesystem::path data_root, std::filesystem::path connector_dir,
                                       OnEnsure on_ensure);

// Copies of the running API's (url, token), or nothing when it does not run. Any thread.
std::optional<std::pair<std::string, std::string>> ambiente();

}  // namespace local_api
