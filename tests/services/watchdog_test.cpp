/*
 * Runs the watchdog's two passes one at a time against a temporary suite, with clocks the test
 * turns by hand, and checks what was started, counted and logged. The fixture owns the state that
 * carries over from pass to pass (pauses, attempt counts, next attempts, misses), so a test can
 * read or preset it between calls. Apps are stood in for by real `sleep` processes with a marker
 * file, and the connector by a local HTTP server whose port is written where the health pass
 * looks. The last tests run the real loop on its own thread, where results have to be polled for.
 */
#include "services/watchdog.h"

#include "install/settings.h"
#include "support/http_server.h"
#include "support/node_app.h"
#include "support/panics.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/time.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

// `run_as` hands this to posix_spawnp so that the child inherits the environment of the test
// process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::eventually;
using testing_support::HttpServer;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using watchdog::Options;

using StartResult = std::expected<supervise::ProcessInfo, std::string>;

// The whole log line, without its time stamp, that the health pass writes when it stops the
// connector at the third miss.
constexpr const char* kReiniciando = "watchdog: pelto-bravik vivo mas sem responder ao /health — reiniciando";

// The clocks the watchdog reads, turned by the test: the monotonic one of the back-off, and
// the wall clock that `startedAt` is measured against, which runs `ahead` of the real one
// (markers hold real start times, which supervision checks against the kernel's).
struct TestClock {
  // Stands still unless `advance` moves it, so the passes of a test see exact waits however long
  // the test really takes.
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::now();
  // Added to the real wall clock at each reading, so wall time still flows between passes, unlike
  // `monotonic`.
  std::chrono::system_clock::duration ahead{0};

  void advance(seconds by) { monotonic += by; }

  // Puts the wall clock where the app of `info` has been up for `uptime` (and a little more,
  // as the test goes on).
  void up_for(const supervise::ProcessInfo& info, seconds uptime) {
    // With a start 2 s ago and an `uptime` of 60 s, `ahead` becomes 58 s, and the wall clock then
    // reads 60 s after the start. Moving the clock rather than the start time keeps the marker
    // true to the process.
    const auto started = util::parse_rfc3339(info.started_at).value();
    ahead = uptime - (std::chrono::system_clock::now() - started);
  }
};

// A start function that records its calls and answers with `outcome`.
struct CountingStart {
  // Names in call order, failed and throwing attempts included.
  std::vector<std::string> calls;
  // Fails by default, so the app stays down and each due pass tries it again.
  std::function<StartResult(std::string_view)> outcome = [](std::string_view) {
    return std::unexpected(std::string("pelto-node ainda não foi instalado nesta máquina"));
  };

  watchdog::RestartFn fn() {
    // Captures `this`, so the CountingStart must outlive the returned function. A later change of
    // `outcome` also reaches functions already handed out.
    return [this](const install::layout::Suite&, std::string_view app) {
      // Recorded before `outcome` runs, so an attempt that throws is still counted.
      calls.emplace_back(app);
      return outcome(app);
    };
  }
};

// Each test gets a fresh suite directory, server and set of counters. No watchdog thread runs here
// unless the test starts one, so state can be read between passes without locking.
class WatchdogTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(connector_dir_);
    // The doubled braces are fmt escapes: port 8080 gives {"port": 8080}. The health pass reaches
    // `server_` through this file, so it must exist before the first pass.
    util::write_file(connector_dir_ / "local-api.json", fmt::format(R"({{"port": {}}})", server_.port())).value();
    // Both lambdas read `clock_` when called, so turning the clock in mid-test takes effect
    // without setting the options again.
    options_.monotonic = [this] { return clock_.monotonic; };
    options_.wall = [this] { return std::chrono::system_clock::now() + clock_.ahead; };
    // A generous limit, so that a slow machine does not turn a healthy answer into a miss.
    options_.health_timeout = testing_support::patient(testing_support::kPatience);
  }

  // Kills and collects what the test left running. Processes already collected by `reap` are no
  // longer in `children_`, which matters because the kernel may have given their pids to others.
  void TearDown() override {
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Replaces the whole settings file. The order of `apps` is the order in which a pass goes
  // through them.
  void list(std::vector<std::string> apps) {
    install::settings::Settings settings;
    settings.should_be_running = std::move(apps);
    install::settings::Settings::save(settings, suite_).value();
  }

  // A live process recorded as `app`'s, as a start would leave it: `supervise::status` sees
  // the app running from now on.
  supervise::ProcessInfo run_as(std::string_view app) {
    // argv takes pointers to mutable characters, hence the named strings instead of literals. Ten
    // minutes is far longer than a test lasts, so the process ends only when something kills it.
    std::string program = "sleep";
    std::string duration = "600";
    char* argv[] = {program.data(), duration.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    // Noted before the marker is written, so TearDown still ends the process if one of the file
    // steps below throws.
    children_.push_back(pid);
    // The real current time, not the test clock's, because supervision compares it with the start
    // time the kernel reports for this pid.
    const supervise::StoredMarker marker{static_cast<std::uint32_t>(pid), util::now_rfc3339()};
    fs::create_directories(suite_.app_dir(app));
    util::write_file(supervise::marker_path(suite_, app), marker.text()).value();
    return supervise::ProcessInfo{marker.pid, marker.started_at, std::nullopt};
  }

  // Ends a process of `run_as` and collects its exit status.
  int end(std::uint32_t pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Collecting the status matters as much as the signal: until then the dead child keeps its pid
    // as a zombie.
    return reap(pid);
  }

  // Blocks until the process has exited, so call it only for one that was killed or is known to be
  // going. The returned status is the raw one, to be read with WIFSIGNALED and its kin.
  int reap(std::uint32_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    std::erase(children_, static_cast<pid_t>(pid));
    return status;
  }

  // Hands over the fixture's own maps, so counts and deadlines carry on from one call to the next.
  void tick(const watchdog::RestartFn& restart) {
    watchdog::tick(suite_, maintenance_, restart, attempts_, next_attempts_, options_);
  }

  // `misses_` is both input and output: the pass continues from the value it finds there.
  void vigiar() { watchdog::vigiar_bravik(suite_, maintenance_, misses_, options_); }

  // The launcher-log lines without their time stamps, each of which must be RFC 3339.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    // A log that was never written counts as empty, which lets tests assert that nothing was
    // logged.
    const std::string text = util::read_file(suite_.launcher_log()).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      // On a last line without a newline `end` is npos; the count is then far too large and substr
      // cuts it at the end of the text.
      const std::string line = text.substr(start, end - start);
      const auto blank = line.find(' ');
      EXPECT_TRUE(util::parse_rfc3339(line.substr(0, blank)).has_value()) << line;
      // "<stamp> watchdog: x" becomes "watchdog: x". A line without a blank yields an empty
      // string, so it still shows up in the number of lines.
      lines.push_back(blank == std::string::npos ? std::string() : line.substr(blank + 1));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  // Must stay the first member: the suite, the connector directory and the environment value below
  // are built from its path, and it is destroyed after them.
  TempDir dir_;
  install::layout::Suite suite_{dir_.path()};
  const fs::path connector_dir_ = dir_.path() / "xdg" / "pelto-bravik";
  // Has to name the parent of `connector_dir_`; otherwise the port file written in SetUp would not
  // be found.
  const ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").c_str()};
  HttpServer server_;
  watchdog::Maintenance maintenance_;
  TestClock clock_;
  Options options_;
  // Attempts per app name since the count was last forgotten. `next_attempts_` holds the matching
  // deadlines, and both entries go together once an app has been up for a minute.
  watchdog::AttemptCounts attempts_;
  watchdog::NextAttempts next_attempts_;
  // Unanswered readings in a row. After a pass it is at most 2, because the third miss stops the
  // connector and sets it back to 0.
  std::uint32_t misses_ = 0;
  std::vector<pid_t> children_;
};

// ---- restart pass -------------------------------------------------------------------------

TEST_F(WatchdogTest, StartsEveryDownAppAtOnceInListOrder) {
  list({"pelto-sarn", "pelto-quillet"});
  CountingStart start;
  supervise::ProcessInfo quillet;
  // One app fails and the other leaves a real process with a marker, so the second pass meets one
  // app down and one running.
  start.outcome = [&](std::string_view app) -> StartResult {
    if (app == "pelto-sarn") {
      return std::unexpected(std::string("pelto-node ainda não foi instalado nesta máquina"));
    }
    quillet = run_as(app);
    return quillet;
  };

  // The failure of the first app must not keep the second from being started in the same pass.
  tick(start.fn());
  EXPECT_THAT(start.calls, ElementsAre("pelto-sarn", "pelto-quillet"));
  EXPECT_THAT(
      log_lines(),
      ElementsAre("watchdog: pelto-sarn não subiu (tentativa 1): pelto-node ainda não foi instalado nesta máquina",
                  fmt::format("watchdog: pelto-quillet não estava de pé — subiu (pid {})", quillet.pid)));

  // Long after both back-offs: the running app is left alone, the other one tried again.
  clock_.advance(20s);
  tick(start.fn());
  EXPECT_THAT(start.calls, ElementsAre("pelto-sarn", "pelto-quillet", "pelto-sarn"));
  EXPECT_EQ(log_lines().back(),
            "watchdog: pelto-sarn não subiu (tentativa 2): pelto-node ainda não foi instalado nesta máquina");
}

TEST_F(WatchdogTest, BacksOffUpToFiveMinutesWithoutGivingUp) {
  list({"pelto-sarn"});
  CountingStart start;
  tick(start.fn());
  ASSERT_EQ(start.calls.size(), 1u) << "the first attempt is made at once";

  // Each wait is measured from the previous attempt; a pass one second early does nothing.
  const seconds waits[] = {15s, 30s, 60s, 120s, 240s, 300s, 300s, 300s};
  // For the 30 s wait, the pass at 29 s must do nothing and the pass at 30 s must make attempt 3.
  for (const seconds wait : waits) {
    const std::size_t before = start.calls.size();
    clock_.advance(wait - 1s);
    tick(start.fn());
    EXPECT_EQ(start.calls.size(), before) << "attempted before the " << wait.count() << " s wait ended";
    // Lands exactly on the deadline, so this also fixes that an attempt is due at the end of the
    // wait and not just after it.
    clock_.advance(1s);
    tick(start.fn());
    EXPECT_EQ(start.calls.size(), before + 1) << "not attempted once the " << wait.count() << " s wait ended";
  }

  std::vector<std::string> expected;
  // Eight waits make nine attempts: the one made at once and one after each wait.
  for (std::size_t n = 1; n <= std::size(waits) + 1; ++n) {
    expected.push_back(fmt::format(
        "watchdog: pelto-sarn não subiu (tentativa {}): pelto-node ainda não foi instalado nesta máquina", n));
  }
  EXPECT_EQ(log_lines(), expected);
  // The count keeps growing after the delay has reached its ceiling.
  EXPECT_EQ(attempts_.at("pelto-sarn"), std::size(waits) + 1);
}

// The delay is 15 s doubled for each attempt after the first: attempt 5 gives 15 × 16 = 240 s,
// attempt 6 would give 480 s and is held at 300 s.
TEST(BackoffDelay, DoublesFromFifteenSecondsAndStopsAtFiveMinutes) {
  struct Case {
    std::uint32_t n;
    seconds expected;
  };
  // The large counts guard against overflow: doubling that often fits no integer type, so the
  // ceiling has to hold without computing the full product.
  const Case cases[] = {{1, 15s},   {2, 30s},   {3, 60s},
                        {4, 120s},  {5, 240s},  {6, 300s},
                        {17, 300s}, {18, 300s}, {std::numeric_limits<std::uint32_t>::max(), 300s}};
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog::backoff_delay(c.n), c.expected) << c.n;
  }
}

TEST_F(WatchdogTest, ForgetsTheCountOnceAnAppHasBeenUpAMinute) {
  list({"pelto-sarn"});
  CountingStart start;
  tick(start.fn());
  // Ends the wait after attempt 1, so the next pass makes attempt 2, which sets a wait of 30 s.
  clock_.advance(15s);
  tick(start.fn());
  ASSERT_EQ(attempts_.at("pelto-sarn"), 2u);

  // Up, but for less than a whole minute: the count stays, and a fall goes on from it.
  supervise::ProcessInfo up = run_as("pelto-sarn");
  // The two clocks do different jobs here. These 59 s outlast the 30 s wait, so the fall below is
  // retried in the very next pass, while `up_for` sets the uptime that decides whether the count
  // is kept.
  clock_.advance(59s);
  clock_.up_for(up, 59s);
  tick(start.fn());
  EXPECT_EQ(attempts_.at("pelto-sarn"), 2u);
  EXPECT_EQ(start.calls.size(), 2u) << "a running app is never started";
  end(up.pid);
  tick(start.fn());
  EXPECT_EQ(log_lines().back(),
            "watchdog: pelto-sarn não subiu (tentativa 3): pelto-node ainda não foi instalado nesta máquina");

  // Up for a minute: both counters are forgotten, so the next fall is retried at once and
  // waited on for 15 seconds again.
  up = run_as("pelto-sarn");
  // The monotonic clock has not moved since attempt 3, whose 60 s wait is therefore still open.
  // The immediate retry after the next fall is possible only because the deadline was dropped
  // along with the count.
  clock_.up_for(up, 60s);
  tick(start.fn());
  EXPECT_THAT(attempts_, IsEmpty());
  EXPECT_THAT(next_attempts_, IsEmpty());
  end(up.pid);
  tick(start.fn());
  EXPECT_EQ(log_lines().back(),
            "watchdog: pelto-sarn não subiu (tentativa 1): pelto-node ainda não foi instalado nesta máquina");
  clock_.advance(14s);
  tick(start.fn());
  // Three calls before the count was forgotten and one after it. The pass at 14 s adds none, the
  // one at 15 s adds the fifth.
  EXPECT_EQ(start.calls.size(), 4u);
  clock_.advance(1s);
  tick(start.fn());
  EXPECT_EQ(start.calls.size(), 5u);
}

TEST_F(WatchdogTest, SkipsNamesThatAreNoAppNames) {
  // Path separators, capitals, an empty name, a leading hyphen, 61 characters and a blank are each
  // refused. The valid name comes last, which shows that a bad entry is skipped and does not end
  // the pass.
  list({"../pelto-sarn", "Pelto-Sarn", "", "-pelto", std::string(61, 'a'), "pelto sarn", "pelto-sarn/../x",
        "pelto-sarn"});
  CountingStart start;
  tick(start.fn());
  EXPECT_THAT(start.calls, ElementsAre("pelto-sarn"));
  // A refused name leaves no trace: no count, no deadline and no log line.
  EXPECT_EQ(attempts_.size(), 1u);
  EXPECT_EQ(next_attempts_.size(), 1u);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(WatchdogTest, DoesNothingWithoutReadableSettings) {
  // Valid JSON with the wrong type, a string where a list belongs. Both passes must then do
  // nothing, rather than take the string for one app.
  util::write_file(suite_.settings_file(), R"({"shouldBeRunning": "pelto-sarn"})").value();
  CountingStart start;
  tick(start.fn());
  vigiar();
  EXPECT_THAT(start.calls, IsEmpty());
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(WatchdogTest, APausedAppIsLeftAloneUntilItsLastGuardGoes) {
  list({"pelto-sarn", "pelto-quillet"});
  CountingStart start;

  // Held in an optional so that the test can end the pause at a chosen point with reset().
  std::optional<watchdog::PauseGuard> first = maintenance_.pause("pelto-sarn");
  EXPECT_TRUE(maintenance_.suspenso("pelto-sarn"));
  EXPECT_FALSE(maintenance_.suspenso("pelto-quillet"));
  tick(start.fn());
  EXPECT_THAT(start.calls, ElementsAre("pelto-quillet"));
  EXPECT_FALSE(attempts_.contains("pelto-sarn")) << "a paused app is not counted";

  // A second install of the same app overlaps the first one.
  std::optional<watchdog::PauseGuard> second = maintenance_.pause("pelto-sarn");
  first.reset();
  EXPECT_TRUE(maintenance_.suspenso("pelto-sarn")) << "one install still runs";
  // Outlasts the other app's back-off. Its second start proves that the pass did run and left only
  // the paused app out.
  clock_.advance(300s);
  tick(start.fn());
  EXPECT_THAT(start.calls, ElementsAre("pelto-quillet", "pelto-quillet"));

  // A moved guard keeps the pause; the moved-from one ends nothing.
  watchdog::PauseGuard moved = std::move(*second);
  // `second` still holds a value after the move, namely the moved-from guard. The reset() below
  // destroys it, and that must not release the pause `moved` now carries.
  EXPECT_EQ(moved.app(), "pelto-sarn");
  second.reset();
  EXPECT_TRUE(maintenance_.suspenso("pelto-sarn"));

  // A copy of the state is a handle on the same pauses.
  const watchdog::Maintenance handle = maintenance_;
  EXPECT_TRUE(handle.suspenso("pelto-sarn"));
  moved = handle.pause("pelto-quillet");  // assigning over a guard ends its pause
  // Guards on the app went from one to two, back to one at the first reset, stayed at one through
  // the move, and reach zero with this assignment.
  EXPECT_FALSE(maintenance_.suspenso("pelto-sarn"));
  EXPECT_TRUE(maintenance_.suspenso("pelto-quillet"));

  // The clock needs no advance: the app was never attempted while paused, so it has no deadline
  // and its count starts at 1. The other app is now the paused one.
  tick(start.fn());
  EXPECT_THAT(start.calls, ElementsAre("pelto-quillet", "pelto-quillet", "pelto-sarn"));
  EXPECT_EQ(log_lines().back(),
            "watchdog: pelto-sarn não subiu (tentativa 1): pelto-node ainda não foi instalado nesta máquina");
}

TEST_F(WatchdogTest, AfterStopAllNoAppIsStartedNorTheConnectorRead) {
  list({"pelto-sarn", "pelto-bravik"});
  const supervise::ProcessInfo connector = run_as("pelto-bravik");
  // Well past the first minute, so neither the uptime rule nor a healthy answer can explain why
  // the connector is left alone; only the stop can.
  clock_.up_for(connector, 120s);
  server_.answer("/health", 503);
  CountingStart start;

  const watchdog::Maintenance handle = maintenance_;
  EXPECT_FALSE(maintenance_.all_stopped());
  // Marked through the copy and seen through the original, since both share one state.
  handle.mark_all_stopped();
  EXPECT_TRUE(maintenance_.all_stopped());
  EXPECT_TRUE(maintenance_.suspenso("pelto-sarn"));
  // Holds for names that were never paused or listed, too.
  EXPECT_TRUE(maintenance_.suspenso("any-other-app"));

  // Four passes, one more than the three misses that would stop the connector if it were read.
  // Both clocks move 300 s each time, so no back-off hides a start either.
  for (int pass = 0; pass < 4; ++pass) {
    tick(start.fn());
    vigiar();
    clock_.advance(300s);
    clock_.ahead += 300s;
  }
  EXPECT_THAT(start.calls, IsEmpty());
  EXPECT_EQ(server_.hits("/health"), 0);
  EXPECT_EQ(misses_, 0u);
  EXPECT_TRUE(testing_support::process_alive(static_cast<pid_t>(connector.pid)));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(WatchdogTest, AThrowingStartFunctionIsAFailedAttempt) {
  list({"pelto-sarn", "pelto-quillet", "pelto-bravik"});
  CountingStart start;
  // Covers three ways to fail: a standard exception, whose text is logged, a thrown int, which has
  // none to log, and an ordinary error. The apps after a throwing one are still tried.
  start.outcome = [](std::string_view app) -> StartResult {
    if (app == "pelto-sarn") {
      throw std::runtime_error("sem memória para o ambiente");
    }
    if (app == "pelto-quillet") {
      throw 42;
    }
    return std::unexpected(std::string("pelto-bravik ainda não foi instalado"));
  };
  tick(start.fn());
  EXPECT_THAT(start.calls, ElementsAre("pelto-sarn", "pelto-quillet", "pelto-bravik"));
  EXPECT_THAT(log_lines(),
              ElementsAre("watchdog: pelto-sarn não subiu (tentativa 1): erro inesperado: sem memória para o ambiente",
                          "watchdog: pelto-quillet não subiu (tentativa 1): erro inesperado",
                          "watchdog: pelto-bravik não subiu (tentativa 1): pelto-bravik ainda não foi instalado"));
  clock_.advance(15s);
  tick(start.fn());
  EXPECT_EQ(attempts_.at("pelto-sarn"), 2u) << "the back-off goes on as for any failure";
}

// What a pass throws is written to the launcher log and reported as a panic of the watchdog's
// thread, which carries on with the next pass.
TEST_F(WatchdogTest, APassThatThrowsIsLoggedAndReportedAsAPanic) {
  // Created before the first guarded call so that it is there to record both panics.
  const testing_support::RecordedPanics panics;
  watchdog::detail::guarded(suite_, [] { throw std::runtime_error("estado inesperado"); });
  watchdog::detail::guarded(suite_, [] { throw 42; });
  // Set only if `guarded` returned normally from the two throwing passes and still runs a body
  // that does not throw.
  bool next_pass_ran = false;
  watchdog::detail::guarded(suite_, [&] { next_pass_ran = true; });
  EXPECT_TRUE(next_pass_ran);
  // One matcher for both places: the log line and the panic message must carry the same text.
  const auto expected = ElementsAre("watchdog: erro inesperado: estado inesperado", "watchdog: erro inesperado");
  EXPECT_THAT(log_lines(), expected);
  EXPECT_THAT(panics.messages(), expected);
}

// ---- connector health pass ------------------------------------------------------------------

// How the test connector answers GET /health.
enum class Reply { kHealthy, kError, kNotJson, kSilent };

// Adds a connector whose answer the test picks per pass. The route handler runs on a server thread
// while the pass waits on the test's thread, and `reply_` is all they share.
class ConnectorWatch : public WatchdogTest {
 protected:
  void SetUp() override {
    // Goes first because it writes the port file and sets the options.
    WatchdogTest::SetUp();
    server_.route("GET", "/health", [this](const httplib::Request&, httplib::Response& response) {
      switch (reply_.load()) {
        case Reply::kHealthy:
          response.set_content(R"({"status":"ok","version":"2.4.1","busy":false})", "application/json");
          return;
        case Reply::kError:
          response.status = 503;
          // The body claims to be fine on purpose: the 503 alone must make the reading a miss.
          response.set_content(R"({"status":"ok"})", "application/json");
          return;
        case Reply::kNotJson:
          // Status 200 with a body that is not JSON, which must count as a miss as well.
          response.set_content("ok", "text/plain");
          return;
        case Reply::kSilent:
          // Holds the request until the test makes the connector answer again.
          while (reply_.load() == Reply::kSilent && server_.pause(20ms)) {
          }
          // Sent once the silence is over, by which time the pass has given up on the request.
          response.status = 503;
          return;
      }
    });
  }

  // One pass with the connector answering `reply`; a silent connector is woken afterwards so
  // that it holds no server thread. Only a silent connector is waited on for a short time: the
  // others answer, however long a loaded machine takes.
  void pass_with(Reply reply) {
    // Set before the pass, since the handler reads it as soon as the request arrives.
    reply_ = reply;
    const auto patient = options_.health_timeout;
    if (reply == Reply::kSilent) {
      options_.health_timeout = 300ms;
    }
    vigiar();
    options_.health_timeout = patient;
    reply_ = Reply::kHealthy;
  }

  // Waits until the connector has seen `count` readings (one given up on may reach it late).
  bool readings_seen(int count) { return server_.wait_for_hits("/health", count, testing_support::kPatience); }

  // Atomic because the test writes it while a server thread may be polling it in the silent case.
  std::atomic<Reply> reply_{Reply::kHealthy};
};

TEST_F(ConnectorWatch, StopsTheConnectorAtTheThirdMissInARowAndATickStartsItAgain) {
  list({"pelto-bravik"});
  const supervise::ProcessInfo connector = run_as("pelto-bravik");
  // Exactly one minute, the shortest uptime at which the connector is watched.
  clock_.up_for(connector, 60s);

  struct Step {
    Reply reply;
    std::uint32_t misses_after;
  };
  // Every kind of unanswered reading counts; one answer in between starts the count over.
  const Step steps[] = {{Reply::kHealthy, 0}, {Reply::kError, 1},   {Reply::kSilent, 2},
                        {Reply::kHealthy, 0}, {Reply::kNotJson, 1}, {Reply::kError, 2}};
  int reading = 0;
  for (const auto& step : steps) {
    pass_with(step.reply);
    ++reading;
    EXPECT_EQ(misses_, step.misses_after) << "reading " << reading;
    // Waited for before the exact comparison, because a silent reading may be recorded only after
    // the pass has returned.
    EXPECT_TRUE(readings_seen(reading));
    EXPECT_EQ(server_.hits("/health"), reading);
    EXPECT_TRUE(testing_support::process_alive(static_cast<pid_t>(connector.pid))) << "reading " << reading;
  }
  EXPECT_THAT(log_lines(), IsEmpty());

  // The third miss in a row after the two at the end of the table. The count is back at 0
  // afterwards, ready for the restarted connector.
  pass_with(Reply::kSilent);
  EXPECT_EQ(misses_, 0u);
  EXPECT_THAT(log_lines(), ElementsAre(kReiniciando));
  // Without its marker the app counts as down, which is what lets the next restart pass start it.
  EXPECT_FALSE(fs::exists(supervise::marker_path(suite_, "pelto-bravik")));
  // Fatal on failure, because `reap` below would otherwise block on a process that is still alive.
  ASSERT_TRUE(testing_support::eventually_gone(static_cast<pid_t>(connector.pid))) << "the connector was not stopped";
  const int status = reap(connector.pid);
  // SIGTERM, not SIGKILL: the connector is given the chance to shut down in order.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;

  EXPECT_TRUE(readings_seen(reading + 1));
  EXPECT_EQ(server_.hits("/health"), reading + 1);

  // Down now: the health pass leaves it, and the next restart pass starts it.
  pass_with(Reply::kError);
  EXPECT_EQ(server_.hits("/health"), reading + 1) << "a connector that is down is not read";
  CountingStart start;
  start.outcome = [this](std::string_view app) -> StartResult { return run_as(app); };
  tick(start.fn());
  EXPECT_THAT(start.calls, ElementsAre("pelto-bravik"));
  EXPECT_THAT(log_lines()[1], testing::StartsWith("watchdog: pelto-bravik não estava de pé — subiu (pid "));
}

TEST_F(ConnectorWatch, LeavesTheConnectorAndStartsTheCountOverUnlessItIsWatched) {
  const supervise::ProcessInfo connector = run_as("pelto-bravik");
  // Kept so that the table can take the marker away and put it back while the same process lives
  // on.
  const auto marker = util::read_file(supervise::marker_path(suite_, "pelto-bravik")).value();
  struct Case {
    const char* name;
    bool listed;
    bool paused;
    bool all_stopped;
    bool running;
    seconds uptime;
    bool health_read;
  };
  // The first row is the control and the only one that is read; each other row changes one
  // condition. 60 s is watched and 59 s is not, which fixes the limit as inclusive.
  const Case cases[] = {
      {"watched and answering", true, false, false, true, 60s, true},
      {"not in shouldBeRunning", false, false, false, true, 60s, false},
      {"paused for an install", true, true, false, true, 60s, false},
      {"all apps stopped", true, false, true, true, 60s, false},
      {"not running", true, false, false, false, 60s, false},
      {"up for 59 seconds", true, false, false, true, 59s, false},
      {"just started", true, false, false, true, 0s, false},
  };
  for (const auto& c : cases) {
    list(c.listed ? std::vector<std::string>{"pelto-sarn", "pelto-bravik"} : std::vector<std::string>{"pelto-sarn"});
    // A fresh state for each row, so that an all-stopped mark cannot leak into the next. The guard
    // below lives for one row only.
    maintenance_ = watchdog::Maintenance();
    std::optional<watchdog::PauseGuard> guard;
    if (c.paused) {
      guard = maintenance_.pause("pelto-bravik");
    }
    if (c.all_stopped) {
      maintenance_.mark_all_stopped();
    }
    if (c.running) {
      util::write_file(supervise::marker_path(suite_, "pelto-bravik"), marker).value();
    } else {
      fs::remove(supervise::marker_path(suite_, "pelto-bravik"));
    }
    clock_.up_for(connector, c.uptime);
    const int hits = server_.hits("/health");
    // One short of the limit: a single wrongly counted miss would stop the connector, and the 0
    // expected below can come only from the pass itself.
    misses_ = 2;

    vigiar();
    EXPECT_EQ(misses_, 0u) << c.name;
    EXPECT_EQ(server_.hits("/health"), hits + (c.health_read ? 1 : 0)) << c.name;
  }
  EXPECT_TRUE(testing_support::process_alive(static_cast<pid_t>(connector.pid)));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(ConnectorWatch, NeverStopsTheConnectorInItsFirstMinute) {
  list({"pelto-bravik"});
  const supervise::ProcessInfo connector = run_as("pelto-bravik");
  reply_ = Reply::kError;
  // No time is added, so the connector has only just started. Four passes would be enough to stop
  // it if failures counted this early.
  for (int pass = 0; pass < 4; ++pass) {
    vigiar();
  }
  clock_.up_for(connector, 59s);
  vigiar();
  EXPECT_EQ(server_.hits("/health"), 0);
  EXPECT_EQ(misses_, 0u);
  EXPECT_TRUE(testing_support::process_alive(static_cast<pid_t>(connector.pid)));
  EXPECT_THAT(log_lines(), IsEmpty());
}

// ---- the thread ---------------------------------------------------------------------------

TEST_F(WatchdogTest, TheLoopOutlivesWhatItsPassesThrow) {
  list({"pelto-sarn"});
  std::atomic<int> calls{0};
  const watchdog::RestartFn throwing = [&calls](const install::layout::Suite&, std::string_view) -> StartResult {
    ++calls;
    throw std::runtime_error("falhou ao preparar");
  };
  // Every pass finds the back-off over, so every pass calls the start function.
  Options options;
  // Each reading moves the clock on by 1000 s, more than the longest wait of 300 s. The counter is
  // shared through a pointer because an atomic cannot be copied, while the function stored in
  // `options` can.
  auto monotonic = std::make_shared<std::atomic<std::int64_t>>(0);
  options.monotonic = [monotonic] {
    return std::chrono::steady_clock::time_point{} + seconds(monotonic->fetch_add(1000));
  };
  options.pass_interval = 10ms;
  {
    // The jthread's destructor requests a stop and joins. Closing this scope therefore ends the
    // loop before the log is read and before anything it refers to changes.
    std::jthread loop(
        [&](std::stop_token stop) { watchdog::run(suite_, maintenance_, throwing, options, std::move(stop)); });
    EXPECT_TRUE(eventually([&] { return calls.load() >= 3; })) << "the loop stopped after " << calls.load();
  }
  const auto lines = log_lines();
  // The loop may have made more passes before it was stopped, so only a lower bound holds.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "watchdog: pelto-sarn não subiu (tentativa 3): erro inesperado: falhou ao preparar");

  // A pass that throws on its own is logged, and the next one runs.
  const supervise::ProcessInfo up = run_as("pelto-sarn");
  // Done while no loop is running, so that the lines checked below all come from the second one.
  fs::remove(suite_.launcher_log());
  options.wall = []() -> std::chrono::system_clock::time_point { throw std::runtime_error("relógio indisponível"); };
  {
    std::jthread loop(
        [&](std::stop_token stop) { watchdog::run(suite_, maintenance_, throwing, options, std::move(stop)); });
    EXPECT_TRUE(eventually([&] { return log_lines().size() >= 2; }));
  }
  const auto thrown = log_lines();
  ASSERT_GE(thrown.size(), 2u);
  EXPECT_EQ(thrown[0], "watchdog: erro inesperado: relógio indisponível");
  // The second line proves that another pass ran after the first had thrown.
  EXPECT_EQ(thrown[1], "watchdog: erro inesperado: relógio indisponível");
  end(up.pid);
}

TEST_F(WatchdogTest, SpawnedWatchdogStartsAListedAppInItsFirstPass) {
  // Unlike the other tests, this one starts a Node app through the real `supervise::start`, so the
  // suite needs a runtime and the app's files.
  testing_support::install_node_runtime(suite_.root);
  testing_support::write_files(suite_.app_dir("pelto-sarn"), testing_support::node_app_files("1.0.0"));
  list({"pelto-sarn"});

  watchdog::spawn(suite_, maintenance_, supervise::start);
  std::optional<supervise::StoredMarker> marker;
  // Waits for both the marker and the log line, as they do not appear at the same moment.
  EXPECT_TRUE(eventually([&] {
    marker = supervise::StoredMarker::read(supervise::marker_path(suite_, "pelto-sarn"));
    return marker && !log_lines().empty();
  })) << "no start in the first pass";
  ASSERT_TRUE(marker.has_value());
  EXPECT_THAT(log_lines(),
              ElementsAre(fmt::format("watchdog: pelto-sarn não estava de pé — subiu (pid {})", marker->pid)));

  // The thread runs on after the test: nothing is left for its later passes to start.
  list({});
  EXPECT_TRUE(supervise::detail::stop(suite_, "pelto-sarn", {1s, 50ms}).has_value());
  // This process is not in `children_`, so TearDown would not end it; the test waits until none is
  // left.
  EXPECT_TRUE(eventually([] { return testing_support::child_processes().empty(); }));
}

}  // namespace
