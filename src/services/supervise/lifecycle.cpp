// Starting, observing and stopping apps through their markers.

#include "services/supervise_detail.h"

#include "install/error.h"
#include "install/swap.h"
#include "services/bravik.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/time.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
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

util::UniqueFd open_pidfd(pid_t pid) { return util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// The processes of the session `session` other than the one with that pid, that have not
// ended, with their process groups; and whether a live process holds the pid `session` itself.
struct SessionView {
  bool leader_alive = false;
  std::vector<std::pair<pid_t, pid_t>> members;  // pid, process group
};

SessionView view_session(pid_t session) {
  SessionView view;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    const std::string name = it->path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) {
      continue;
    }
    const auto stat = detail::read_proc_stat(pid);
    if (!stat || detail::ended(*stat)) {
      // A worker that has ended waits as a zombie for whoever adopted it when the app ended
      // (the system's init, which may reap late): there is nothing left to wait for or signal.
      continue;
    }
    if (pid == session) {
      view.leader_alive = true;
    } else if (stat->session == session) {
      view.members.emplace_back(pid, stat->group);
    }
  }
  return view;
}

// The processes left in the session of an app that led its own session and has ended (its
// workers): those whose session is `session` and that have not ended, in its group or in one a
// worker made of its own (job control, a daemon's setpgid). None when a live process holds the
// pid `session` itself: the id then belongs to someone else. No new process takes that id while
// any of them still has it as its session's.
std::vector<pid_t> leftovers(pid_t session) {
  const auto view = view_session(session);
  std::vector<pid_t> members;
  if (!view.leader_alive) {
    for (const auto& [pid, group] : view.members) {
      members.push_back(pid);
    }
  }
  return members;
}

// Signals `pid` through its own pidfd once it is checked to be still in `session`, and, with
// `outside_group`, out of the group of that id.
void signal_member(pid_t pid, pid_t session, bool outside_group, int signal) {
  const util::UniqueFd pidfd = open_pidfd(pid);
  const auto stat = detail::read_proc_stat(pid);
  if (pidfd && stat && stat->session == session && !(outside_group && stat->group == session)) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
  }
}

// Signals each process left in the app's session.
void signal_leftovers(pid_t session, int signal) {
  for (const pid_t member : leftovers(session)) {
    signal_member(member, session, false, signal);
  }
}

// The outcome of one signal to a recorded process.
enum class Signalled { kSent, kGone, kFailed };

// Signals the recorded process only while it is still the one recorded, and with it its
// process group when it leads one (an app leads its own session): its pid and the group's id
// are then its own; and when it leads its session, the workers there that made a group of their
// own, which a signal to the group misses. Through a pidfd, so a process that leads no group
// gets the signal even if its pid were freed meanwhile.
Signalled signal_recorded(std::uint32_t pid, std::string_view started_at, int signal) {
  const auto target = static_cast<pid_t>(pid);
  const util::UniqueFd pidfd = open_pidfd(target);
  if (!pidfd && errno == ESRCH) {
    return Signalled::kGone;
  }
  if (!same_process(pid, started_at)) {
    return Signalled::kGone;
  }
  const auto stat = detail::read_proc_stat(target);
  long sent = 0;
  if (stat && stat->group == target) {
    sent = ::kill(-target, signal);
    if (sent == 0 && stat->session == target) {
      for (const auto& [member, group] : view_session(target).members) {
        if (group != target) {
          signal_member(member, target, true, signal);
        }
      }
    }
  } else {
    sent = pidfd ? ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) : ::kill(target, signal);
  }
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

util::Expected<Started, std::string> ensure_running(const Suite& suite, std::string_view app) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(invalid_app(app));
  }
  const auto lock = detail::app_lock(marker_path(suite, app));
  const std::lock_guard guard(*lock);
  // An install cut short by a crash may have left the app's folder aside.
  install::swap::recover_app(suite, app);
  if (auto running = status_unlocked(suite, app, true)) {
    return Started{std::move(*running), false};
  }
  const auto to_run = TRY(launch_spec(suite, app));
  return Started{TRY(detail::launch(suite, app, to_run)), true};
}

util::Expected<ProcessInfo, std::string> start(const Suite& suite, std::string_view app) {
  return TRY(ensure_running(suite, app)).info;
}

util::Expected<void, std::string> stop(const Suite& suite, std::string_view app) {
  TRY(detail::stop(suite, app, {}));
  return {};
}

util::Expected<bool, std::string> ensure_stopped(const Suite& suite, std::string_view app) {
  return detail::stop(suite, app, {});
}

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

util::Expected<bool, std::string> stop(const Suite& suite, std::string_view app, const StopTiming& timing) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(invalid_app(app));
  }
  const fs::path path = marker_path(suite, app);
  // The marker as found: only this record is removed at the end, never one that a start
  // wrote meanwhile for a process it has just launched.
  const auto found = util::read_file(path);
  const auto marker = found ? StoredMarker::parse(*found) : std::nullopt;
  const bool ran = marker && same_process(marker->pid, marker->started_at);
  if (ran) {
    const std::uint32_t pid = marker->pid;
    const auto target = static_cast<pid_t>(pid);
    // An app leads its own session; its workers stay in it after it ends.
    const auto stat = read_proc_stat(target);
    const bool leads_session = stat && stat->group == target && stat->session == target;
    const auto running = [&] {
      return same_process(pid, marker->started_at) || (leads_session && !leftovers(target).empty());
    };

    const bool asked = app == kConnector && bravik::request_shutdown();
    if (!asked && signal_recorded(pid, marker->started_at, SIGTERM) == Signalled::kFailed) {
      return std::unexpected(fmt::format("não foi possível parar o processo {}", pid));
    }
    const auto deadline =
        util::deadline_after(std::chrono::steady_clock::now(), static_cast<std::uint64_t>(timing.wait.count()));
    bool alive = running();
    while (alive && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(timing.probe_interval);
      alive = running();
    }
    if (alive && signal_recorded(pid, marker->started_at, SIGKILL) == Signalled::kFailed) {
      return std::unexpected(fmt::format("não foi possível parar o processo {}", pid));
    }
    if (alive && leads_session) {
      signal_leftovers(target, SIGKILL);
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
  return ran;
}

}  // namespace detail

}  // namespace supervise
