#include "supervise.h"

#include "bravik.h"
#include "install/env_file.h"
#include "install/error.h"
#include "install/process.h"
#include "install/runtime.h"
#include "local_api.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/spawn.h"
#include "util/text.h"
#include "util/time.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace supervise {

namespace fs = std::filesystem;
using install::layout::kConnector;
using install::layout::Suite;
using util::json::Json;

namespace {

// How far the kernel's start time of a process that an earlier run of the launcher started
// may lie from the marker's `startedAt` for the two to name the same start. The marker is
// written just after the launch and the kernel counts in clock ticks since boot, while a
// process that got the pid again started at least a whole run of another program (or a
// reboot) later.
constexpr std::chrono::seconds kStartTimeTolerance{5};

// `lsof` normally answers in well under a second; one that hangs must not hold a caller.
constexpr std::uint64_t kLsofTimeoutMs = 10'000;

// The public address `lan_ip` routes towards; nothing is sent to it.
constexpr const char* kLanProbeAddress = "1.1.1.1";

// The port the connector's callback address falls back to when its own port is unknown.
constexpr std::uint16_t kCallbackFallbackPort = 8080;

// The reaper threads only wait; a small stack is plenty (and leaves room for sanitizers).
constexpr std::size_t kReaperStackBytes = 256 * 1024;

std::string invalid_app(std::string_view app) {
  return install::InstallError(install::InstallError::InvalidApp{std::string(app)}).display();
}

// ---- port cache -------------------------------------------------------------------------

// Process id to listening port of the processes seen listening. An entry is dropped when its
// process is found gone, so a reused pid never inherits the port of the app before it.
class PortCache {
 public:
  std::optional<std::uint16_t> find(std::uint32_t pid) {
    const std::lock_guard lock(mutex_);
    const auto it = ports_.find(pid);
    if (it == ports_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  void store(std::uint32_t pid, std::uint16_t port) {
    const std::lock_guard lock(mutex_);
    ports_.emplace(pid, port);
  }
  void forget(std::uint32_t pid) {
    const std::lock_guard lock(mutex_);
    ports_.erase(pid);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::uint16_t> ports_;
};

// Never destroyed: reaper threads may still use it while the program exits.
PortCache& port_cache() {
  static PortCache* const cache = new PortCache;
  return *cache;
}

std::optional<std::uint16_t> cached_listening_port(std::uint32_t pid) {
  if (auto port = port_cache().find(pid)) {
    return port;
  }
  auto port = listening_port(pid);
  if (port) {
    port_cache().store(pid, *port);
  }
  return port;
}

// ---- per-app start lock -----------------------------------------------------------------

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

// The kernel's start time, in clock ticks since boot, of every app this launcher process
// started and has not yet reaped, with the `startedAt` it recorded. These are recognised
// exactly, whatever happens to the wall clock meanwhile (a time-sync step after the start
// would otherwise make a running app look like another process).
class KnownStarts {
 public:
  void remember(std::uint32_t pid, std::string started_at, std::uint64_t ticks) {
    const std::lock_guard lock(mutex_);
    starts_[pid] = Start{std::move(started_at), ticks};
  }
  void forget(std::uint32_t pid) {
    const std::lock_guard lock(mutex_);
    starts_.erase(pid);
  }
  // The start ticks recorded for `pid` under `started_at`, if this process started it.
  std::optional<std::uint64_t> ticks(std::uint32_t pid, std::string_view started_at) {
    const std::lock_guard lock(mutex_);
    const auto it = starts_.find(pid);
    if (it == starts_.end() || it->second.started_at != started_at) {
      return std::nullopt;
    }
    return it->second.ticks;
  }

 private:
  struct Start {
    std::string started_at;
    std::uint64_t ticks = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Start> starts_;
};

KnownStarts& known_starts() {
  static KnownStarts* const starts = new KnownStarts;
  return *starts;
}

// ---- process identity -------------------------------------------------------------------

std::chrono::nanoseconds clock_now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;  // since boot
};

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const auto text = util::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) {
    return std::nullopt;
  }
  // The command name in parentheses may hold anything, blanks and ")" included.
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(*text).substr(close + 2);
  // Field 3 (state) is the first after the name; field 22 (start time) the twentieth.
  ProcStat stat;
  for (int field = 3; field <= 22; ++field) {
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) {
      return std::nullopt;
    }
    if (field == 3) {
      stat.state = value.front();
    } else if (field == 22) {
      std::uint64_t ticks = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') {
          return std::nullopt;
        }
        ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
      }
      stat.start_ticks = ticks;
      return stat;
    }
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool probe(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

bool ended(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

// The wall-clock time of a start the kernel counts in ticks since boot.
std::optional<std::chrono::system_clock::time_point> wall_clock_start(std::uint64_t start_ticks) {
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) {
    return std::nullopt;
  }
  using std::chrono::nanoseconds;
  const auto ticks = static_cast<std::int64_t>(start_ticks);
  const nanoseconds since_boot{ticks / ticks_per_second * 1'000'000'000 +
                               ticks % ticks_per_second * 1'000'000'000 / ticks_per_second};
  // Boot time counts suspended time too; the same clock read now turns the start into an
  // age, and the age into wall-clock time.
  const nanoseconds age = clock_now(CLOCK_BOOTTIME) - since_boot;
  const nanoseconds wall = clock_now(CLOCK_REALTIME) - age;
  return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(wall)};
}

// ---- launching and reaping ----------------------------------------------------------------

void* reap(void* argument) {
  const std::unique_ptr<util::Child> child(static_cast<util::Child*>(argument));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  child->reap();
  known_starts().forget(pid);
  port_cache().forget(pid);
  return nullptr;
}

// Hands `child` to a detached thread that reaps it when it ends. Returns the error number of a
// thread that could not be started; `child` is then still the caller's.
int start_reaper(util::Child& child) {
  pthread_attr_t attr;
  if (const int error = ::pthread_attr_init(&attr); error != 0) {
    return error;
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kReaperStackBytes);
  auto owned = std::make_unique<util::Child>(std::move(child));
  pthread_t thread{};
  const int error = ::pthread_create(&thread, &attr, reap, owned.get());
  ::pthread_attr_destroy(&attr);
  if (error != 0) {
    child = std::move(*owned);
    return error;
  }
  owned.release();
  return 0;
}

std::expected<ProcessInfo, std::string> launch(const Suite& suite, std::string_view app, const LaunchSpec& to_run) {
  const fs::path log_path = suite.app_log_file(app);
  std::error_code ignored;
  fs::create_directories(log_path.parent_path(), ignored);
  util::UniqueFd out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) {
    return std::unexpected(fmt::format("não foi possível abrir o log de {}: {}", app, std::strerror(errno)));
  }
  util::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err) {
    return std::unexpected(fmt::format("não foi possível abrir o log de {}: {}", app, std::strerror(errno)));
  }

  util::SpawnSetup setup;
  setup.new_session();
  posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), err.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(setup.actions(), to_run.cwd.c_str());

  // The working folder changes before the program is looked up.
  std::error_code absolute_error;
  const fs::path program = fs::absolute(to_run.program, absolute_error);
  std::vector<std::string> argv_texts;
  argv_texts.push_back(to_run.program.string());
  argv_texts.insert(argv_texts.end(), to_run.args.begin(), to_run.args.end());
  auto argv = util::c_strings(argv_texts);
  auto env_texts = util::child_environment({to_run.env.begin(), to_run.env.end()});
  auto envp = util::c_strings(env_texts);

  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  out.reset();
  err.reset();
  if (spawn_error != 0) {
    return std::unexpected(fmt::format("não foi possível iniciar {}: {}", app, std::strerror(spawn_error)));
  }
  // Until the reaper takes it, a failure below ends the process with its group.
  util::Child child(pid);

  const StoredMarker marker{static_cast<std::uint32_t>(pid), util::now_rfc3339()};
  const fs::path marker_file = marker_path(suite, app);
  if (auto written = util::write_file(marker_file, marker.text()); !written) {
    return std::unexpected(fmt::format("não foi possível registrar {}: {}", app, written.error().message()));
  }
  // Before the reaper exists, so that its clean-up always comes after this.
  if (const auto stat = read_proc_stat(pid)) {
    known_starts().remember(marker.pid, marker.started_at, stat->start_ticks);
  }
  if (const int error = start_reaper(child); error != 0) {
    known_starts().forget(marker.pid);
    child.kill_group_and_reap();
    fs::remove(marker_file, ignored);
    return std::unexpected(fmt::format("não foi possível iniciar {}: {}", app, std::strerror(error)));
  }
  return ProcessInfo{marker.pid, marker.started_at, std::nullopt};
}

// ---- the connector's launch ---------------------------------------------------------------

// True when `command` names a file inside its folder: no backslash, not absolute, and no "."
// or ".." component.
bool command_stays_inside(std::string_view command) {
  if (command.find('\\') != std::string_view::npos || command.starts_with('/')) {
    return false;
  }
  std::string_view rest = command;
  while (!rest.empty()) {
    const auto end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    if (part == "." || part == "..") {
      return false;
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return true;
}

std::expected<LaunchSpec, std::string> connector_spec(const Suite& suite, std::string_view app) {
  const fs::path folder = suite.current_version_dir(app);
  LaunchSpec to_run;
  to_run.cwd = folder;
  const auto manifest_text = util::read_file(folder / LaunchManifest::kFileName);
  if (!manifest_text) {
    to_run.program = folder / "Pelto.Bravik";
  } else {
    auto manifest = LaunchManifest::parse(*manifest_text);
    if (!manifest) {
      return std::unexpected(fmt::format("{} ilegível: {}", LaunchManifest::kFileName, manifest.error()));
    }
    if (!command_stays_inside(manifest->command)) {
      return std::unexpected(
          fmt::format("{}: comando fora da pasta do app: {}", LaunchManifest::kFileName, manifest->command));
    }
    to_run.program = folder / manifest->command;
    to_run.args = std::move(manifest->args);
  }
  std::error_code ec;
  if (!fs::is_regular_file(to_run.program, ec)) {
    return std::unexpected(fmt::format("{} não foi encontrado em {}", to_run.program.string(), folder.string()));
  }
  for (auto& [key, value] : install::env_file::read_env(suite.app_env_file(app))) {
    // An environment entry needs a name; "=" cannot occur in one read from the file.
    if (!key.empty()) {
      to_run.env.emplace(key, value);
    }
  }
  if (const auto api = local_api::ambiente()) {
    to_run.env["PELTO_LAUNCHER_URL"] = api->first;
    to_run.env["PELTO_LAUNCHER_TOKEN"] = api->second;
  }
  return to_run;
}

// status without the start lock taken: `start` holds it already.
std::optional<ProcessInfo> status_unlocked(const Suite& suite, std::string_view app, bool locked) {
  const fs::path path = marker_path(suite, app);
  const auto marker = StoredMarker::read(path);
  if (!marker) {
    return std::nullopt;
  }
  if (!detail::same_process(marker->pid, marker->started_at)) {
    port_cache().forget(marker->pid);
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
  if (const auto port = cached_listening_port(marker->pid)) {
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

// One line of text at a time: lines end at a line feed, a carriage return before it is
// dropped, and a final line without one counts.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    visit(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

// The log is read backwards in blocks of this size until enough lines are in, and never more
// than the cap from its end: a log of gigabytes must not fill the memory to show its tail.
constexpr std::size_t kLogBlock = 64 * 1024;
constexpr std::size_t kLogTailCap = 8 * 1024 * 1024;

}  // namespace

// ---- records ------------------------------------------------------------------------------

Json ProcessInfo::to_json() const {
  Json out = Json::object();
  out["pid"] = pid;
  out["startedAt"] = started_at;
  out["url"] = url ? Json(*url) : Json(nullptr);
  return out;
}

std::optional<StoredMarker> StoredMarker::parse(std::string_view text) {
  const auto value = util::json::parse_strict(text);
  if (!value) {
    return std::nullopt;
  }
  const auto fields = util::json::Fields::of(*value);
  if (!fields) {
    return std::nullopt;
  }
  const auto pid = fields->u64("pid");
  const auto started_at = fields->string("startedAt");
  if (!pid || !started_at || *pid == 0 || *pid > 2'147'483'647) {
    return std::nullopt;
  }
  return StoredMarker{static_cast<std::uint32_t>(*pid), *started_at};
}

std::optional<StoredMarker> StoredMarker::read(const fs::path& path) {
  const auto text = util::read_file(path);
  if (!text) {
    return std::nullopt;
  }
  return parse(*text);
}

std::string StoredMarker::text() const {
  Json out = Json::object();
  out["pid"] = pid;
  out["startedAt"] = started_at;
  return util::json::compact(out);
}

std::expected<LaunchManifest, std::string> LaunchManifest::parse(std::string_view text) {
  const auto value = util::json::parse_strict(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  const auto fields = util::json::Fields::of(*value);
  if (!fields) {
    return std::unexpected(fields.error());
  }
  auto command = fields->string("command");
  if (!command) {
    return std::unexpected(command.error());
  }
  auto args = fields->optional_string_list("args");
  if (!args) {
    return std::unexpected(args.error());
  }
  return LaunchManifest{std::move(*command), args->value_or(std::vector<std::string>{})};
}

// ---- operations ---------------------------------------------------------------------------

fs::path marker_path(const Suite& suite, std::string_view app) { return suite.app_dir(app) / StoredMarker::kFileName; }

std::expected<LaunchSpec, std::string> launch_spec(const Suite& suite, std::string_view app) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(invalid_app(app));
  }
  if (app == kConnector) {
    return connector_spec(suite, app);
  }
  if (!install::runtime::is_installed(suite, install::runtime::NODE)) {
    return std::unexpected("pelto-node ainda não foi instalado nesta máquina");
  }
  LaunchSpec to_run;
  to_run.program = suite.runtime_bin_dir(install::runtime::NODE.dir) / "node";
  to_run.args = {"dist/main"};
  to_run.cwd = suite.app_dir(app);
  return to_run;
}

std::expected<Started, std::string> ensure_running(const Suite& suite, std::string_view app) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(invalid_app(app));
  }
  const auto lock = app_locks().of(marker_path(suite, app));
  const std::lock_guard guard(*lock);
  if (auto running = status_unlocked(suite, app, true)) {
    return Started{std::move(*running), false};
  }
  auto to_run = launch_spec(suite, app);
  if (!to_run) {
    return std::unexpected(std::move(to_run.error()));
  }
  auto launched = launch(suite, app, *to_run);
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

std::expected<std::string, std::string> read_log(const Suite& suite, std::string_view app, std::size_t n) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(invalid_app(app));
  }
  const fs::path path = suite.app_log_file(app);
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return std::string();
    }
    return std::unexpected(util::last_error().message());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(util::last_error().message());
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(std::error_code(EISDIR, std::generic_category()).message());
  }
  if (n == 0) {
    return std::string();
  }

  // Read blocks from the end until the text before the last line holds `n` line feeds (the
  // one ending the last line does not separate anything), or the start or the cap is reached.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string tail;
  std::size_t offset = size;
  std::size_t line_feeds = 0;
  bool last_byte_checked = false;
  while (offset > 0 && tail.size() < kLogTailCap) {
    const std::size_t length = std::min({kLogBlock, offset, kLogTailCap - tail.size()});
    std::string block(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t r = ::pread(fd.get(), block.data() + got, length - got, static_cast<off_t>(offset - length + got));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0) {
        return std::unexpected(util::last_error().message());
      }
      if (r == 0) {
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    block.resize(got);
    offset -= length;
    std::size_t counted = std::ranges::count(block, '\n');
    if (!last_byte_checked && !block.empty()) {
      last_byte_checked = true;
      if (block.back() == '\n') {
        --counted;
      }
    }
    line_feeds += counted;
    tail.insert(0, block);
    if (line_feeds >= n) {
      break;
    }
  }
  std::string_view text = tail;
  if (offset > 0 && line_feeds < n) {
    // The cap cut a line: drop its partial start when a whole line follows.
    if (const auto first = text.find('\n'); first != std::string_view::npos && first + 1 < text.size()) {
      text.remove_prefix(first + 1);
    }
  }

  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string joined;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) {
      joined.push_back('\n');
    }
    joined.append(lines[i]);
  }
  return util::utf8_lossy(joined);
}

std::optional<std::uint16_t> listening_port(std::uint32_t pid) {
  const auto output = install::process::run_with_options(
      "lsof", {"-n", "-P", "-a", "-p", std::to_string(pid), "-iTCP", "-sTCP:LISTEN", "-Fn"}, {}, kLsofTimeoutMs);
  if (!output) {
    return std::nullopt;
  }
  return detail::parse_lsof_port(output->stdout_text);
}

std::optional<std::string> lan_ip() { return detail::lan_ip(kLanProbeAddress); }

namespace detail {

std::expected<void, std::string> stop(const Suite& suite, std::string_view app, const StopTiming& timing) {
  if (!install::valid_app_name(app)) {
    return std::unexpected(invalid_app(app));
  }
  const fs::path path = marker_path(suite, app);
  if (const auto running = status(suite, app)) {
    const std::uint32_t pid = running->pid;
    const bool asked = app == kConnector && bravik::request_shutdown();
    if (!asked && signal_recorded(pid, running->started_at, SIGTERM) == Signalled::kFailed) {
      return std::unexpected(fmt::format("não foi possível parar o processo {}", pid));
    }
    const auto deadline =
        util::deadline_after(std::chrono::steady_clock::now(), static_cast<std::uint64_t>(timing.wait.count()));
    bool alive = same_process(pid, running->started_at);
    while (alive && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(timing.probe_interval);
      alive = same_process(pid, running->started_at);
    }
    if (alive && signal_recorded(pid, running->started_at, SIGKILL) == Signalled::kFailed) {
      return std::unexpected(fmt::format("não foi possível parar o processo {}", pid));
    }
    port_cache().forget(pid);
  }
  std::error_code ignored;
  fs::remove(path, ignored);
  return {};
}

bool same_process(std::uint32_t pid, std::string_view started_at) {
  if (pid == 0 || pid > 2'147'483'647 || !probe(pid)) {
    return false;
  }
  const auto stat = read_proc_stat(static_cast<pid_t>(pid));
  if (!stat || ended(*stat)) {
    return false;
  }
  if (const auto ticks = known_starts().ticks(pid, started_at)) {
    return *ticks == stat->start_ticks;
  }
  const auto recorded = util::parse_rfc3339(started_at);
  const auto actual = wall_clock_start(stat->start_ticks);
  if (!recorded || !actual) {
    return false;
  }
  const auto difference = *actual > *recorded ? *actual - *recorded : *recorded - *actual;
  return difference <= kStartTimeTolerance;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat || ended(*stat)) {
    return std::nullopt;
  }
  return wall_clock_start(stat->start_ticks);
}

std::optional<std::uint16_t> parse_lsof_port(std::string_view output) {
  std::optional<std::uint16_t> found;
  for_each_line(output, [&](std::string_view line) {
    if (found || line.empty() || line.front() != 'n') {
      return;
    }
    std::string_view name = line.substr(1);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
    }
    if (name.starts_with('+')) {
      name.remove_prefix(1);
    }
    if (name.empty()) {
      return;
    }
    std::uint32_t value = 0;
    for (const char c : name) {
      if (c < '0' || c > '9') {
        return;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) {
        return;
      }
    }
    found = static_cast<std::uint16_t>(value);
  });
  return found;
}

std::optional<std::uint16_t> cached_port(std::uint32_t pid) { return port_cache().find(pid); }

std::optional<std::string> lan_ip(const char* probe_address) {
  const util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::nullopt;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::nullopt;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (::inet_pton(AF_INET, probe_address, &remote.sin_addr) != 1 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return std::nullopt;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace detail

}  // namespace supervise
