#pragma once

#include "services/local_api/jobs.h"
#include "util/result.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The loopback HTTP API through which the connector service asks the launcher for driver
// packages: POST /drivers/ensure with a bearer token, answered at once with "ready",
// "downloading" or "failed". A package that is neither installed nor being fetched becomes a
// driver job, and the shell's callback hands it to the UI.
namespace local_api {

// Called with (package, target) when a new driver job starts, on the server's worker thread
// that answers the request, outside the job lock and before the answer is written. May run on
// any thread and concurrently with itself; what it throws is dropped.
using OnEnsure = std::function<void(const std::string& package, const std::string& target)>;

// The running API: its address and token (fixed at start), the connector's data folder under
// which installed drivers are looked up, the callback, and the driver job table. Every member
// function may be called from any thread.
class LocalApi {
 public:
  LocalApi(std::string url, std::string token, std::filesystem::path connector_dir, OnEnsure on_ensure);
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // "http://127.0.0.1:{port}", no trailing slash.
  const std::string& url() const { return url_; }
  // 64 lowercase hexadecimal characters.
  const std::string& token() const { return token_; }
  const std::filesystem::path& connector_dir() const { return connector_dir_; }

  // Whether `credential` is "Bearer " followed by the token. When the lengths match every
  // byte is compared, so the time taken does not tell where a wrong credential differs.
  bool accepts(std::string_view credential) const;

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
  const std::string url_;
  const std::string token_;
  const std::string credential_;  // "Bearer {token}"
  const std::filesystem::path connector_dir_;
  const OnEnsure on_ensure_;
  Jobs jobs_;
};

// The process-wide slot of the running API: empty until `start` succeeds, then set once and
// never cleared. The API it holds lives until the process ends.
class Slot {
 public:
  // The running API, or nullptr. Any thread, no lock.
  LocalApi* get() const noexcept { return api_.load(std::memory_order_acquire); }

 private:
  friend util::Expected<void, std::string> start(const std::filesystem::path& data_root,
                                                 std::filesystem::path connector_dir, OnEnsure on_ensure);
  void set(LocalApi* api) noexcept { api_.store(api, std::memory_order_release); }

  std::atomic<LocalApi*> api_{nullptr};
};

extern Slot ATUAL;

// Starts the process's local API: refuses a second start ("a API local já foi iniciada")
// before binding anything; binds 127.0.0.1 on a port the system picks; makes a fresh token;
// creates the data root when missing and replaces `local-api.json` in it (mode 0600 from the
// first byte; {"token", "url"} pretty-printed, no final line feed); starts the server (two
// event-loop threads that accept and read every connection, and four threads that answer
// driver requests; none is ever joined) and, once its loops run, sets `ATUAL`. Each request
// must arrive whole within 5 seconds of its accept; slow or idle connections hold no thread,
// and past 256 open connections the one open longest is let go unanswered. Errors are the
// operating system's text or the token error's display text; after a failure nothing runs,
// no socket stays open, the slot stays empty and `on_ensure` is dropped uncalled (a
// `local-api.json` already written stays). Blocking on small file writes; meant for the UI
// thread's start-up hook, but safe from any thread.
util::Expected<void, std::string> start(const std::filesystem::path& data_root, std::filesystem::path connector_dir,
                                        OnEnsure on_ensure);

// Copies of the running API's (url, token), or nothing when it does not run. Any thread.
std::optional<std::pair<std::string, std::string>> ambiente();

}  // namespace local_api
