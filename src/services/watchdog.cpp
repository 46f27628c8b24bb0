#include "services/watchdog.h"

#include "install/log.h"
#include "install/settings.h"
#include "util/panic.h"
#include "util/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace watchdog {

using install::layout::Suite;

namespace detail {

// The paused apps with the number of live guards of each; an app is in the map only while
// its count is above zero.
struct PausedApps {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> counts;
};

}  // namespace detail

namespace {

constexpr std::chrono::seconds kBackOffBase{15};
constexpr std::chrono::seconds kBackOffCap{300};
constexpr std::uint32_t kBackOffMaxDoublings = 16;

// True when the app that started at `started_at` (RFC 3339) has been up for at least
// `kSettledUptime` whole seconds at `now`; false when the text does not parse.
bool settled(std::string_view started_at, std::chrono::system_clock::time_point now) {
  const auto started = util::parse_rfc3339(started_at);
  if (!started) {
    return false;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now - *started) >= kSettledUptime;
}

bool listed(const install::settings::Settings& settings, std::string_view app) {
  return std::ranges::find(settings.should_be_running, app) != settings.should_be_running.end();
}

// Calls the restart function; whatever it throws becomes a failed start.
util::Expected<supervise::ProcessInfo, std::string> attempt_start(const RestartFn& restart, const Suite& suite,
                                                                  std::string_view app) {
  try {
    return restart(suite, app);
  } catch (...) {
    return std::unexpected(util::panic::describe(std::current_exception()));
  }
}

}  // namespace

void detail::guarded(const Suite& suite, const std::function<void()>& pass) noexcept {
  try {
    pass();
  } catch (...) {
    const std::string text = util::panic::describe(std::current_exception());
    try {
      const std::string line = fmt::format("watchdog: {}", text);
      install::log::write(suite, line);
      util::panic::report(line);
    } catch (...) {
      // Out of memory while reporting: nothing more to do.
    }
  }
}

namespace {

// Sleeps for `interval`, or until `stop` is requested.
void sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds interval) noexcept {
  if (stop.stop_possible()) {
    try {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait_for(lock, stop, interval, [] { return false; });
      return;
    } catch (...) {
      // A wait that cannot be set up still must not turn the loop into a busy one.
    }
  }
  std::this_thread::sleep_for(interval);
}

}  // namespace

// ---- maintenance state ------------------------------------------------------------------

Maintenance::Maintenance()
    : paused_(std::make_shared<detail::PausedApps>()), all_stopped_(std::make_shared<std::atomic<bool>>(false)) {}

PauseGuard Maintenance::pause(std::string_view app) const {
  {
    const std::lock_guard lock(paused_->mutex);
    auto it = paused_->counts.find(app);
    if (it == paused_->counts.end()) {
      it = paused_->counts.emplace(std::string(app), 0).first;
    }
    ++it->second;
  }
  return PauseGuard(paused_, std::string(app));
}

bool Maintenance::suspenso(std::string_view app) const {
  if (all_stopped_->load()) {
    return true;
  }
  const std::lock_guard lock(paused_->mutex);
  return paused_->counts.contains(app);
}

void Maintenance::mark_all_stopped() const { all_stopped_->store(true); }

bool Maintenance::all_stopped() const { return all_stopped_->load(); }

PauseGuard::PauseGuard(std::shared_ptr<detail::PausedApps> paused, std::string app)
    : paused_(std::move(paused)), app_(std::move(app)) {}

PauseGuard::PauseGuard(PauseGuard&& other) noexcept
    : paused_(std::exchange(other.paused_, nullptr)), app_(std::move(other.app_)) {}

PauseGuard& PauseGuard::operator=(PauseGuard&& other) noexcept {
  if (this != &other) {
    release();
    paused_ = std::exchange(other.paused_, nullptr);
    app_ = std::move(other.app_);
  }
  return *this;
}

PauseGuard::~PauseGuard() { release(); }

void PauseGuard::release() noexcept {
  if (!paused_) {
    return;
  }
  {
    const std::lock_guard lock(paused_->mutex);
    const auto it = paused_->counts.find(app_);
    if (it != paused_->counts.end() && --it->second == 0) {
      paused_->counts.erase(it);
    }
  }
  paused_.reset();
}

// ---- the passes -------------------------------------------------------------------------

void spawn(const Suite& suite, const Maintenance& maintenance, const RestartFn& restart) {
  try {
    std::thread([suite, maintenance, restart] { run(suite, maintenance, restart, {}, std::stop_token{}); }).detach();
  } catch (const std::exception& e) {
    install::log::write(suite, fmt::format("watchdog: não foi possível iniciar: {}", e.what()));
  }
}

std::chrono::seconds backoff_delay(std::uint32_t n) {
  const std::uint32_t doublings = n == 0 ? 0 : std::min(n - 1, kBackOffMaxDoublings);
  return std::min(kBackOffBase * (std::int64_t{1} << doublings), kBackOffCap);
}

void tick(const Suite& suite, const Maintenance& maintenance, const RestartFn& restart, AttemptCounts& attempts,
          NextAttempts& next_attempts, const Options& options) {
  const auto settings = install::settings::Settings::load(suite);
  for (const std::string& app : settings.should_be_running) {
    // The name becomes a path of the data root; one written into the file by hand that is
    // not a valid app name is never acted on.
    if (!install::valid_app_name(app) || maintenance.suspenso(app)) {
      continue;
    }
    if (const auto running = supervise::status(suite, app)) {
      if (settled(running->started_at, options.wall())) {
        attempts.erase(app);
        next_attempts.erase(app);
      }
      continue;
    }
    const auto now = options.monotonic();
    if (const auto next = next_attempts.find(app); next != next_attempts.end() && now < next->second) {
      continue;
    }
    std::uint32_t& count = attempts[app];
    if (count < std::numeric_limits<std::uint32_t>::max()) {
      ++count;
    }
    const std::uint32_t n = count;
    next_attempts[app] = now + backoff_delay(n);
    const auto started = attempt_start(restart, suite, app);
    if (started) {
      install::log::write(suite, fmt::format("watchdog: {} não estava de pé — subiu (pid {})", app, started->pid));
    } else {
      install::log::write(suite, fmt::format("watchdog: {} não subiu (tentativa {}): {}", app, n, started.error()));
    }
  }
}

void vigiar_bravik(const Suite& suite, const Maintenance& maintenance, std::uint32_t& misses, const Options& options) {
  const std::string_view app = install::layout::kConnector;
  const auto settings = install::settings::Settings::load(suite);
  if (!listed(settings, app) || maintenance.suspenso(app)) {
    misses = 0;
    return;
  }
  const auto running = supervise::status(suite, app);
  if (!running || !settled(running->started_at, options.wall())) {
    misses = 0;
    return;
  }
  if (bravik::health(options.health_timeout)) {
    misses = 0;
    return;
  }
  ++misses;
  if (misses < kMissesBeforeRestart) {
    return;
  }
  misses = 0;
  install::log::write(suite, "watchdog: pelto-bravik vivo mas sem responder ao /health — reiniciando");
  if (auto stopped = supervise::stop(suite, app); !stopped) {
    install::log::write(suite, fmt::format("watchdog: não foi possível parar o pelto-bravik: {}", stopped.error()));
  }
}

void run(const Suite& suite, const Maintenance& maintenance, const RestartFn& restart, const Options& options,
         const std::stop_token& stop) noexcept {
  // The counters belong to this thread alone and live as long as it does.
  AttemptCounts attempts;
  NextAttempts next_attempts;
  std::uint32_t misses = 0;
  while (!stop.stop_requested()) {
    detail::guarded(suite, [&] { tick(suite, maintenance, restart, attempts, next_attempts, options); });
    detail::guarded(suite, [&] { vigiar_bravik(suite, maintenance, misses, options); });
    sleep_unless_stopped(stop, options.pass_interval);
  }
}

}  // namespace watchdog
