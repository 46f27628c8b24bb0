// Starting, observing and stopping apps through their markers.

#include "supervise/detail.h"

#include "bravik.h"
#include "install/error.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/time.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <thread>
#include <unordered_map>

namespace supervise {

namespace fs = std::filesystem;
using detail::invalid_app;
using detail::same_process;
using install::layout::kConnector;
using install::layout::Suite;

namespace {

// The port the connector's callback address falls back to when its own port is unknown.
constexpr std::uint16_t kCallbackFallbackPort = 8080;

// One mutex per marker path, so that a start of an app (with its stale-marker clean-up) never
// interleaves with another start or status clean-up of the same app. Never destroyed, like the
// cache, since the map only grows by the number of apps.
class AppLocks {
 public:
  std::shared_ptr<std::mutex> of(const fs::path& marker) {
    const std::lock_guard lock(mutex_);
    auto& slot = locks_[marker.string()];
    if (!slot) {
      slot = std::make_shared<std::mutex>();
    }
    return slot;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

AppLocks& app_locks() {
  static AppLocks* const locks = new AppLocks;
  return *locks;
}

// status without the start lock taken: `start` holds it already.
std::optional<ProcessInfo> status_unlocked(const Suite& suite, std::string_view app, bool locked) {
  const fs::path path = marker_path(suite, app);
  const auto marker = StoredMarker::read(path);
  if (!marker) {
    return std::nullopt;
  }
  if (!detail::same_process(marker->pid, marker->started_at)) {
    detail::forget_port(marker->pid);
    // Another thread may have started the app again meanwhile: only this dead record goes.
    std::unique_lock<std::mutex> guard;
    if (!locked) {
      guard = std::unique_lock(*app_locks().of(path));
    }
    if (StoredMarker::read(path) == marker) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    return std::nullopt;
  }
  ProcessInfo info{marker->pid, marker->started_at, std::nullopt};
  if (const auto port = detail::cached_listening_port(marker->pid)) {
    if (const auto address = lan_ip()) {
      info.url = fmt::format("http://{}:{}", *address, *port);
    }
  }
  return info;
}

// The outcome of one signal to a recorded process.
enum class Signalled { kSent, kGone, kFailed };

// Signals the process only when it is still the one recorded. Through a pidfd, so the
// signal reaches the process that was checked even if the pid were freed meanwhile.
Signalled signal_recorded(std::uint32_t pid, std::string_view started_at, int signal) {
  const util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd && errno == ESRCH) {
    return Signalled::kGone;
  }
  if (!detail::same_process(pid, started_at)) {
    return Signalled::kGone;
  }
  const long sent = pidfd ? ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0)
                          : ::kill(static_cast<pid_t>(pid), signal);
  if (sent == 0) {
    return Signalled::kSent;
  }
  return errno == ESRCH ? Signalled::kGone : Signalled::kFailed;
}

}  // namespace

std::string detail::invalid_app(std::string_view app) {
  return install::InstallError(install::InstallError::InvalidApp{std::string(app)}).display();
}

std::shared_ptr<std::mutex> detail::app_lock(const fs::path& marker) { return app_locks().of(marker); }

std::expected<Started, std::string> ensure_running(const Suite& suite, std::string_view app) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(invalid_app(app));
  }
  const auto lock = detail::app_lock(marker_path(suite, app));
  const std::lock_guard guard(*lock);
  if (auto running = status_unlocked(suite, app, true)) {
    return Started{std::move(*running), false};
  }
  auto to_run = launch_spec(suite, app);
  if (!to_run) {
    return std::unexpected(std::move(to_run.error()));
  }
  auto launched = detail::launch(suite, app, *to_run);
  if (!launched) {
    return std::unexpected(std::move(launched.error()));
  }
  return Started{std::move(*launched), true};
}

std::expected<ProcessInfo, std::string> start(const Suite& suite, std::string_view app) {
  auto started = ensure_running(suite, app);
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  return std::move(started->info);
}

std::expected<void, std::string> stop(const Suite& suite, std::string_view app) { return detail::stop(suite, app, {}); }

std::optional<ProcessInfo> status(const Suite& suite, std::string_view app) {
  if (!install::valid_app_name(app)) {
    return std::nullopt;
  }
  return status_unlocked(suite, app, false);
}

std::optional<std::uint16_t> local_port(const Suite& suite, std::string_view app) {
  if (!install::valid_app_name(app)) {
    return std::nullopt;
  }
  const auto marker = StoredMarker::read(marker_path(suite, app));
  if (!marker || !detail::same_process(marker->pid, marker->started_at)) {
    return std::nullopt;
  }
  return listening_port(marker->pid);
}

std::optional<std::string> callback_base_url(const Suite& suite, std::string_view app) {
  if (auto running = status(suite, app); running && running->url) {
    return running->url;
  }
  if (const auto address = lan_ip()) {
    return fmt::format("http://{}:{}", *address, kCallbackFallbackPort);
  }
  return std::nullopt;
}

namespace detail {

std::expected<void, std::string> stop(const Suite& suite, std::string_view app, const StopTiming& timing) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(invalid_app(app));
  }
  const fs::path path = marker_path(suite, app);
  // The marker as found: only this record is removed at the end, never one that a start
  // wrote meanwhile for a process it has just launched.
  const auto found = util::read_file(path);
  const auto marker = found ? StoredMarker::parse(*found) : std::nullopt;
  if (marker && same_process(marker->pid, marker->started_at)) {
    const std::uint32_t pid = marker->pid;
    const bool asked = app == kConnector && bravik::request_shutdown();
    if (!asked && signal_recorded(pid, marker->started_at, SIGTERM) == Signalled::kFailed) {
      return std::unexpected(fmt::format("não foi possível parar o processo {}", pid));
    }
    const auto deadline =
        util::deadline_after(std::chrono::steady_clock::now(), static_cast<std::uint64_t>(timing.wait.count()));
    bool alive = same_process(pid, marker->started_at);
    while (alive && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(timing.probe_interval);
      alive = same_process(pid, marker->started_at);
    }
    if (alive && signal_recorded(pid, marker->started_at, SIGKILL) == Signalled::kFailed) {
      return std::unexpected(fmt::format("não foi possível parar o processo {}", pid));
    }
    forget_port(pid);
  }
  if (found) {
    const auto lock = app_lock(path);
    const std::lock_guard guard(*lock);
    if (util::read_file(path) == found) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
  return {};
}

}  // namespace detail

}  // namespace supervise
