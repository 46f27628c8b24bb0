#pragma once

#include "install/layout.h"
#include "services/bravik.h"
#include "services/supervise.h"
#include "util/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

// Keeps the apps that `settings.json` lists under `shouldBeRunning` running. One background
// thread makes a pass every 15 seconds: it starts every listed app that is down, waiting
// longer between attempts for an app that keeps failing, and stops the connector service when
// its process is alive but its `/health` route has stopped answering (a later pass starts it
// again). `Maintenance` lets the command layer keep the watchdog away from an app while it is
// installed, and away from every app once all have been stopped before a launcher update.
//
// The watchdog reports nothing to the UI: its only output is launcher-log lines, and those of
// the restart function it is handed.
namespace watchdog {

// Starts an app: (data root, app name) giving its running state or a message text, the form
// of `supervise::start`. The shell hands the command layer's start, which also prepares the
// app's environment and logs the start.
using RestartFn =
    std::function<util::Expected<supervise::ProcessInfo, std::string>(const install::layout::Suite&, std::string_view)>;

// Per app name: the number of start attempts made since the app was last seen settled.
using AttemptCounts = std::map<std::string, std::uint32_t, std::less<>>;
// Per app name: the monotonic instant before which no new start attempt is made.
using NextAttempts = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

// Time between the end of one pass and the start of the next.
inline constexpr std::chrono::seconds kPassInterval{15};
// An app up for at least this long has its attempt count forgotten, and only then may the
// connector be stopped for not answering.
inline constexpr std::chrono::seconds kSettledUptime{60};
// Consecutive unanswered health readings after which the connector is stopped.
inline constexpr std::uint32_t kMissesBeforeRestart = 3;

namespace detail {
struct PausedApps;
}

class PauseGuard;

// The state shared between the command layer and the watchdog thread: the apps paused for an
// install (counted per name) and the all-stopped flag. A copy is a handle on the same state,
// so the shell keeps one, hands copies to the commands and to `spawn`, and all of them see
// the same pauses and flag. Every member may be called from any thread; each holds the
// state's lock only for one insertion, removal or lookup, and the flag takes no lock.
class Maintenance {
 public:
  // Nothing paused, the flag down.
  Maintenance();

  // Keeps the watchdog away from `app` until the returned guard is dropped. Pauses are
  // counted: while two guards for one app exist (two overlapping installs), the app stays
  // left alone until both are gone.
  [[nodiscard]] PauseGuard pause(std::string_view app) const;

  // True when the watchdog must leave `app` alone: the all-stopped flag is up, or a guard for
  // `app` exists.
  bool suspenso(std::string_view app) const;

  // Raises the all-stopped flag: from now on both passes leave every app alone. Nothing
  // lowers it while the launcher runs.
  void mark_all_stopped() const;
  bool all_stopped() const;

 private:
  std::shared_ptr<detail::PausedApps> paused_;
  std::shared_ptr<std::atomic<bool>> all_stopped_;
};

// One pause of one app; dropping it (or assigning over it) ends that pause. Move-only; a
// moved-from guard pauses nothing.
class PauseGuard {
 public:
  PauseGuard(PauseGuard&& other) noexcept;
  PauseGuard& operator=(PauseGuard&& other) noexcept;
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;
  ~PauseGuard();

  const std::string& app() const { return app_; }

 private:
  friend class Maintenance;
  PauseGuard(std::shared_ptr<detail::PausedApps> paused, std::string app);
  void release() noexcept;

  std::shared_ptr<detail::PausedApps> paused_;
  std::string app_;
};

// The clocks and waits of the watchdog. The program uses the defaults; tests turn the clocks
// and shorten the waits.
struct Options {
  // The monotonic clock of the back-off.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // The wall clock an app's `startedAt` is measured against.
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds health_timeout = bravik::kRequestTimeout;
  std::chrono::milliseconds pass_interval = kPassInterval;
};

// The wait before attempt `n + 1` after attempt `n` (n from 1): min(15 × 2^min(n−1, 16), 300)
// seconds.
std::chrono::seconds backoff_delay(std::uint32_t n);

// Starts the watchdog thread, detached, and returns at once. The thread takes `suite`,
// `maintenance` and `restart` over and loops until the process ends: `tick`, then
// `vigiar_bravik`, then a 15-second sleep, so the first pass runs at once. Nothing escapes
// the thread: a restart function that throws is a failed attempt (see `tick`), anything else
// a pass throws is logged as "watchdog: erro inesperado: {what}", and the thread goes on. When the thread cannot be
// created, the launcher log gets "watchdog: não foi possível iniciar: {}" and the launcher runs without a watchdog.
// Call once, from any thread.
void spawn(const install::layout::Suite& suite, const Maintenance& maintenance, const RestartFn& restart);

// The loop of the watchdog thread, on the caller's thread: `tick`, `vigiar_bravik` and a wait
// of `options.pass_interval`, over and over, until `stop` is requested (never, for a token
// without a stop source). Nothing escapes it (see `spawn`).
void run(const install::layout::Suite& suite, const Maintenance& maintenance, const RestartFn& restart,
         const Options& options, const std::stop_token& stop) noexcept;

// One restart pass over `shouldBeRunning`, read afresh from `settings.json`, in list order.
// Skipped: names that fail `install::valid_app_name` (they would become paths) and apps
// `maintenance` keeps the watchdog away from. A running app up for at least 60 whole seconds
// has its counters forgotten. A down app is started at once the first time, then no earlier
// than 15, 30, 60, 120 and 240 seconds after the previous attempt, then every 300 seconds,
// without limit; each attempt writes one launcher-log line, "watchdog: {app} não estava de
// pé — subiu (pid {pid})" or "watchdog: {app} não subiu (tentativa {n}): {text}". A restart
// function that throws counts as a failed attempt with the text "erro inesperado: {what}".
// Blocks on `supervise::status` and on `restart`; runs on the watchdog thread.
void tick(const install::layout::Suite& suite, const Maintenance& maintenance, const RestartFn& restart,
          AttemptCounts& attempts, NextAttempts& next_attempts, const Options& options = {});

// One health pass over the connector service. When it is listed in `shouldBeRunning`, not
// left alone by `maintenance`, running and up for at least 60 whole seconds, its health is
// read; an answer, or any of these conditions failing, sets `misses` to 0. An unanswered
// reading adds one to `misses`; at the third in a row `misses` goes back to 0, the launcher
// log gets "watchdog: pelto-bravik vivo mas sem responder ao /health — reiniciando" and the
// connector is stopped (a failure logs "watchdog: não foi possível parar o pelto-bravik:
// {text}"); the next `tick` finds it down and starts it. Blocks up to 3 seconds on the health
// reading and up to about 13 more on the stop; runs on the watchdog thread.
void vigiar_bravik(const install::layout::Suite& suite, const Maintenance& maintenance, std::uint32_t& misses,
                   const Options& options = {});

namespace detail {

// Runs one pass of the watchdog thread: what it throws is written to the launcher log
// ("watchdog: {}") and reported as a panic of the thread (util::panic); the thread carries on.
void guarded(const install::layout::Suite& suite, const std::function<void()>& pass) noexcept;

}  // namespace detail

}  // namespace watchdog
