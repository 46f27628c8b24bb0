/*
 * Drives app supervision against real processes and checks the outcome in /proc, in the logs and
 * in the marker file that records an app's pid and start time. Most tests share a fixture that
 * builds an install tree in a temporary folder and, at the end, stops the added apps, kills the
 * test's own processes and expects no child to be left. A launch returns before the program has
 * finished its start-up, so the tests wait for the state they need, such as a port or a log line,
 * before they stop or signal anything. Later tests check parsing, log tails and process state more
 * directly.
 */
#include "services/supervise.h"
#include "services/supervise_detail.h"

#include "services/bravik.h"
#include "services/local_api.h"
#include "support/loopback_client.h"
#include "support/matchers.h"
#include "support/node_app.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/scope_guard.h"
#include "util/spawn.h"
#include "util/text.h"
#include "util/time.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. posix_spawnp needs it to pass the test's own
// environment on.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::eventually;
using testing_support::FailsWith;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::TempDir;

using testing_support::kQuickStop;
using testing_support::read_text;

// A child of the test itself, not started through supervision.
pid_t spawn(std::vector<std::string> args) {
  // posix_spawnp wants a null-terminated array of mutable char pointers. The pointers lead into
  // `args`, which is taken by value and so stays alive until the call returns.
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp answers an error number instead of setting errno, so 0 is the success value. It
  // looks the name up in PATH, which lets callers pass just "sleep" or "true". A fatal ASSERT
  // could not be used in a function that returns a value.
  EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The NUL-separated entries of a /proc file such as environ or cmdline.
std::vector<std::string> proc_list(pid_t pid, const char* name) {
  std::vector<std::string> out;
  const std::string text = read_text(fmt::format("/proc/{}/{}", pid, name));
  std::size_t start = 0;
  // A NUL ends each entry, so "a\0b\0" gives a and b with no empty entry behind them: after the
  // last NUL `start` equals the size. Text without a closing NUL still gives its rest, since
  // substr cuts the huge count made from npos down to what is there.
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// The value of the line `key:` in /proc/<pid>/status, or an empty string when no such key is
// found.
std::string status_line(pid_t pid, std::string_view key) {
  const std::string text = read_text(fmt::format("/proc/{}/status", pid));
  const auto at = text.find(std::string(key) + ":");
  if (at == std::string::npos) {
    return {};
  }
  const auto end = text.find('\n', at);
  // The key and its colon are skipped and taken off the length as well. For "SigBlk:\t0\n" at
  // offset 0, `end` is 9 and the view starts at 7, so it holds two characters, the tab and the 0,
  // and trim leaves "0".
  return std::string(util::trim(std::string_view(text).substr(at + key.size() + 1, end - at - key.size() - 1)));
}

// Field `n` (counted from 1) of /proc/<pid>/stat.
std::string stat_field(pid_t pid, int n) {
  const std::string text = read_text(fmt::format("/proc/{}/stat", pid));
  // Field 2 is the program name in parentheses, which may hold spaces and parentheses itself, so
  // the count starts behind the last ')'. That is field 3, the state, and each pass of the loop
  // drops one field: n = 6 takes three passes. `n` must be at least 3, and the process must still
  // have its entry, since substr throws on an empty text.
  std::string rest = text.substr(text.rfind(')') + 2);
  for (int field = 3; field < n; ++field) {
    rest = rest.substr(rest.find(' ') + 1);
  }
  return rest.substr(0, rest.find(' '));
}

// A zombie keeps its /proc entry until its parent waits for it, so this says more than that the
// process ended: its pid has been freed. The answer holds only as long as the pid is not given to
// a new process.
bool reaped(pid_t pid) { return !fs::exists(fmt::format("/proc/{}", pid)); }

// `parent` has a child that runs the program `name`: one that has made its exec.
bool runs_child(pid_t parent, std::string_view name) {
  // The kernel lists children per thread, so this sees those forked by the main thread, which is
  // enough for a shell. A parent whose list cannot be read counts as having no children.
  std::istringstream children(util::read_file(fmt::format("/proc/{}/task/{}/children", parent, parent)).value_or(""));
  pid_t child = 0;
  while (children >> child) {
    const auto comm = util::read_file(fmt::format("/proc/{}/comm", child));
    // Between fork and exec a child still carries its parent's name, which is why a match proves
    // the exec. The kernel cuts this name to 15 characters, so `name` must not be longer. A child
    // that ended since the list was read has no name and is passed over.
    if (comm && util::trim(*comm) == name) {
      return true;
    }
  }
  return false;
}

// The two lists split processes by who ends them: supervision stops those in `apps_`, while the
// test must kill and wait for those in `foreign_`. A test that has already waited for a foreign
// process has to take it off the list, or teardown would signal a pid that may belong to another
// process by then.
class SuperviseTest : public testing::Test {
 protected:
  void SetUp() override {
    // A node app cannot start without this runtime, as StartFailuresLeaveNothingRunning shows. The
    // second folder is the connector's data folder, where tests put admin.token and
    // local-api.json.
    testing_support::install_node_runtime(dir_.path());
    fs::create_directories(xdg_dir_ / "pelto-bravik");
  }

  void TearDown() override {
    // Stopping an app that no longer runs succeeds with the value false, so only has_value() is
    // checked: tests may leave their apps running or stopped.
    for (const auto& app : apps_) {
      EXPECT_TRUE(supervise::detail::stop(suite_, app, kQuickStop).has_value()) << app;
    }
    // SIGKILL can be neither caught nor ignored, so the wait that follows ends soon. Without that
    // wait the process would stay a zombie child of the test.
    for (const pid_t pid : foreign_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Comes last, when both lists have been dealt with. It polls because a stopped app is reaped
    // in the background and may still be a zombie when its stop returns.
    EXPECT_TRUE(eventually([] { return testing_support::child_processes().empty(); }))
        << "a started process was left running";
  }

  // Writes the app's files and registers it for teardown, so that it gets stopped even when the
  // test fails halfway. It starts nothing.
  void add_app(const std::string& app, std::string_view version = "1.0.0") {
    testing_support::write_files(suite_.app_dir(app), testing_support::node_app_files(version));
    apps_.push_back(app);
  }

  // The connector in `versions/<version>` with its pointer, started by `run.sh`.
  fs::path add_connector(std::string_view version, std::uint16_t port) {
    const fs::path folder = suite_.versions_dir("pelto-bravik") / version;
    testing_support::write_files(folder, testing_support::connector_files(version));
    util::write_file(suite_.app_dir("pelto-bravik") / "current", version).value();
    // ADMIN_TOKEN has the same value that StoppingTheConnectorAsksItToShutDownBeforeAnySignal
    // writes to admin.token, so the two must change together. The port, too, goes to two places,
    // here and in local-api.json below.
    util::write_file(suite_.app_env_file("pelto-bravik"), fmt::format("PORT={}\nADMIN_TOKEN=segredo\n", port)).value();
    util::write_file(xdg_dir_ / "pelto-bravik" / "local-api.json", fmt::format(R"({{"port":{}}})", port)).value();
    apps_.push_back("pelto-bravik");
    return folder;
  }

  // Returns the very value that ended the wait, since the lambda stores it while testing it. On a
  // timeout the failure is recorded together with the app's log, and the caller goes on with port
  // 0.
  std::uint16_t wait_for_port(const std::string& app) {
    std::optional<std::uint16_t> port;
    EXPECT_TRUE(eventually([&] { return (port = supervise::local_port(suite_, app)).has_value(); }))
        << app << " never listened; log: " << read_text(suite_.app_log_file(app));
    return port.value_or(0);
  }

  // Waits for the text in the last 500 lines, as output reaches the file some time after the
  // event. A log that cannot be read counts as empty and is tried again. The result must be
  // asserted by the caller.
  bool log_has(const std::string& app, std::string_view text) {
    return eventually(
        [&] { return supervise::read_log(suite_, app, 500).value_or("").find(text) != std::string::npos; });
  }

  // The order of these members matters: `suite_` and `xdg_dir_` are built from the path of `dir_`,
  // and `xdg_` from `xdg_dir_`. Destruction runs the other way round, so the environment is
  // handled before the folder.
  TempDir dir_;
  install::layout::Suite suite_{dir_.path()};
  fs::path xdg_dir_ = dir_.path() / "xdg";
  ScopedEnv xdg_{"XDG_DATA_HOME", xdg_dir_.c_str()};
  std::vector<std::string> apps_;
  std::vector<pid_t> foreign_;
};

// Follows one node app from launch to stop. The stop has to clear what the start left, namely the
// marker, the cached port and the process, while the log stays and gains the SIGTERM line.
TEST_F(SuperviseTest, StartsANodeAppThatOutlivesNothingButItsMarker) {
  add_app("pelto-sarn");
  const auto started = supervise::start(suite_, "pelto-sarn");
  ASSERT_THAT(started, IsOk());
  const auto pid = static_cast<pid_t>(started->pid);
  EXPECT_GT(pid, 0);
  // A fresh launch answers without a URL, because the app does not listen yet. The status taken
  // further down, once it listens, can carry one.
  EXPECT_EQ(started->url, std::nullopt);
  ASSERT_TRUE(util::parse_rfc3339(started->started_at).has_value()) << started->started_at;
  // Compared as text, so the order of the keys and the absence of spaces count too. The doubled
  // braces are how fmt writes a single one.
  EXPECT_EQ(read_text(supervise::marker_path(suite_, "pelto-sarn")),
            fmt::format(R"({{"pid":{},"startedAt":"{}"}})", pid, started->started_at));

  // The program, its argument and its folder (the launch returns while the new program may
  // still be setting up its arguments).
  const std::vector<std::string> command{(suite_.runtime_bin_dir("node") / "node").string(), "dist/main"};
  EXPECT_TRUE(eventually([&] { return proc_list(pid, "cmdline") == command; })) << proc_list(pid, "cmdline").size();
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)), suite_.app_dir("pelto-sarn"));
  // Field 6 is the session id. A session leader also leads a process group whose id is its own
  // pid, which makes it possible to signal the app and its children together.
  EXPECT_EQ(stat_field(pid, 6), std::to_string(pid)) << "the app leads a session of its own";

  const std::uint16_t port = wait_for_port("pelto-sarn");
  const auto health = testing_support::curl_request("GET", fmt::format("http://127.0.0.1:{}/health", port));
  ASSERT_THAT(health, IsOk());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok","version":"1.0.0"})");

  // Output and error land in the same log.
  EXPECT_TRUE(log_has("pelto-sarn", fmt::format("ouvindo {}", port)));
  EXPECT_TRUE(log_has("pelto-sarn", "saída de erro 1.0.0"));

  const auto status = supervise::status(suite_, "pelto-sarn");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->pid, started->pid);
  EXPECT_EQ(status->started_at, started->started_at);
  const auto address = supervise::lan_ip();
  // A machine without a network address has no URL to offer even for a listening app, so both
  // outcomes are accepted.
  EXPECT_EQ(status->url, address ? std::optional(fmt::format("http://{}:{}", *address, port)) : std::nullopt);
  EXPECT_EQ(supervise::detail::cached_port(started->pid), port);
  if (status->url) {
    EXPECT_EQ(supervise::callback_base_url(suite_, "pelto-sarn"), status->url);
  }

  // The stop without explicit timing gives the app its normal grace period, in which it can log
  // the SIGTERM that is looked for below.
  ASSERT_TRUE(supervise::stop(suite_, "pelto-sarn").has_value());
  EXPECT_FALSE(fs::exists(supervise::marker_path(suite_, "pelto-sarn")));
  EXPECT_TRUE(log_has("pelto-sarn", "SIGTERM"));
  EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "the ended app was not reaped";
  EXPECT_EQ(supervise::detail::cached_port(started->pid), std::nullopt);
  EXPECT_EQ(supervise::status(suite_, "pelto-sarn"), std::nullopt);
}

// The connector here is just a link to sleep, which changes nothing about itself, so /proc shows
// what the launcher handed over. It is launched twice: without the local driver API and then with
// it.
TEST_F(SuperviseTest, TheConnectorStartsCleanWithItsEnvironment) {
  // What the launcher itself carries must not reach the app: a blocked signal, ignored
  // signals and a descriptor without close-on-exec.
  sigset_t block;
  // Blocked signals, ignored signals and open descriptors all survive both fork and exec, so
  // without a reset by the launcher the app would start with them.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  const auto old_hup = ::signal(SIGHUP, SIG_IGN);
  // The missing O_CLOEXEC is what gives the descriptor check its meaning: with the flag, exec
  // would close this descriptor by itself.
  const util::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  // Unlike the signals and the descriptor, the environment is meant to be passed on, with the
  // entries of the .env file added.
  const ScopedEnv inherited("PELTO_TEST_INHERITED", "sim");

  const fs::path folder = suite_.versions_dir("pelto-bravik") / "1.0.0";
  fs::create_directories(folder / "bin");
  // The link puts the program inside the version folder, as the manifest's relative command
  // requires.
  fs::create_symlink("/usr/bin/sleep", folder / "bin" / "sleeper");
  util::write_file(folder / "pelto-launch.json", R"({"command":"bin/sleeper","args":["600"]})").value();
  util::write_file(suite_.app_dir("pelto-bravik") / "current", "1.0.0").value();
  // The comment line has to be skipped. The URL entry shows which source wins: it stays while no
  // local API runs and is replaced once one does.
  util::write_file(suite_.app_env_file("pelto-bravik"), "FOO=bar\n# comentário\nPELTO_LAUNCHER_URL=http://antigo\n")
      .value();
  // Registered by hand, as neither add_app nor add_connector is used. It has to happen before the
  // first start, so that a failed ASSERT cannot leave the process behind.
  apps_.push_back("pelto-bravik");

  // A failed ASSERT in here leaves only this lambda, not the test, which then goes on with its own
  // checks.
  const auto check_process = [&](pid_t pid) {
    // Once asleep, the program has done its own start-up (which opens and closes files).
    ASSERT_TRUE(eventually([&] { return stat_field(pid, 3) == "S"; }));
    EXPECT_EQ(proc_list(pid, "cmdline"), (std::vector<std::string>{(folder / "bin" / "sleeper").string(), "600"}));
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)), folder);
    // Exactly the three standard descriptors: a fourth would be `leaked` or one that the launcher
    // opened for itself.
    EXPECT_EQ(testing_support::names_in(fmt::format("/proc/{}/fd", pid)), (std::set<std::string>{"0", "1", "2"}));

    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", pid)), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", pid)), suite_.app_log_file("pelto-bravik"));
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", pid)), suite_.app_log_file("pelto-bravik"));
    // Both masks are 64 bits in hexadecimal, with signal n at bit n - 1. Signals 32 and 33 are
    // therefore bits 31 and 32: 0x80000000 + 0x100000000 = 0x180000000. An inherited ignored
    // SIGHUP (1) would add 0x1 to the second mask, and SIGPIPE (13) would add 0x1000.
    EXPECT_EQ(status_line(pid, "SigBlk"), "0000000000000000");
    // Signals 32 and 33 are reserved by the C library, which manages them itself; every
    // signal a program can handle starts at its default.
    EXPECT_EQ(status_line(pid, "SigIgn"), "0000000180000000");
    EXPECT_EQ(stat_field(pid, 6), std::to_string(pid));
  };

  const auto first = supervise::start(suite_, "pelto-bravik");
  ASSERT_THAT(first, IsOk());
  const auto first_pid = static_cast<pid_t>(first->pid);
  check_process(first_pid);
  auto env = proc_list(first_pid, "environ");
  EXPECT_THAT(env, testing::Contains("FOO=bar"));
  EXPECT_THAT(env, testing::Contains("PELTO_TEST_INHERITED=sim"));
  EXPECT_THAT(env, testing::Contains("PELTO_LAUNCHER_URL=http://antigo")) << "the .env entry stays";
  EXPECT_THAT(env, Not(testing::Contains(StartsWith("PELTO_LAUNCHER_TOKEN="))));
  ASSERT_TRUE(supervise::detail::stop(suite_, "pelto-bravik", kQuickStop).has_value());
  EXPECT_TRUE(eventually([&] { return reaped(first_pid); }));

  // With the local driver API running, its address and token win over the .env entries.
  TempDir api_root;
  ASSERT_TRUE(local_api::start(api_root.path(), xdg_dir_ / "pelto-bravik", {}).has_value());
  // The pair holds the address first and the token second. Both are compared with the environment
  // of the second launch.
  const auto api = local_api::ambiente();
  ASSERT_TRUE(api.has_value());
  const auto second = supervise::start(suite_, "pelto-bravik");
  ASSERT_THAT(second, IsOk());
  check_process(static_cast<pid_t>(second->pid));
  env = proc_list(static_cast<pid_t>(second->pid), "environ");
  EXPECT_THAT(env, testing::Contains("FOO=bar"));
  EXPECT_THAT(env, testing::Contains("PELTO_LAUNCHER_URL=" + api->first));
  EXPECT_THAT(env, testing::Contains("PELTO_LAUNCHER_TOKEN=" + api->second));
  // With two entries of one name it would depend on the program which of them it reads, so the
  // .env entry has to be replaced and not merely joined by another.
  EXPECT_EQ(std::ranges::count_if(env, [](const std::string& e) { return e.starts_with("PELTO_LAUNCHER_URL="); }), 1);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGHUP, old_hup);
}

TEST_F(SuperviseTest, TheMarkerIsNeverWrittenThroughALink) {
  add_app("pelto-sarn");
  const fs::path victim = dir_.path() / "vitima";
  util::write_file(victim, "intacto").value();
  // The link stands where the marker will go. A plain open for writing would follow it and
  // overwrite the victim, so the start has to put a new file in the link's place.
  fs::create_symlink(victim, supervise::marker_path(suite_, "pelto-sarn"));
  const auto started = supervise::start(suite_, "pelto-sarn");
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(read_text(victim), "intacto");
  // symlink_status looks at the entry itself. A check that follows links would also pass for a
  // link to a regular file, such as the one planted above.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(supervise::marker_path(suite_, "pelto-sarn"))));
  EXPECT_EQ(supervise::StoredMarker::read(supervise::marker_path(suite_, "pelto-sarn")),
            (supervise::StoredMarker{started->pid, started->started_at}));
}

TEST_F(SuperviseTest, StartingARunningAppLaunchesNothingAndKeepsItsLog) {
  add_app("pelto-sarn");
  const auto first = supervise::start(suite_, "pelto-sarn");
  ASSERT_THAT(first, IsOk());
  const std::uint16_t port = wait_for_port("pelto-sarn");
  // The line must be in the log before the second start, or the later check could not tell a log
  // that was kept from one that was emptied and filled again.
  ASSERT_TRUE(log_has("pelto-sarn", "ouvindo"));

  const auto again = supervise::start(suite_, "pelto-sarn");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->pid, first->pid);
  EXPECT_EQ(again->started_at, first->started_at);
  const auto address = supervise::lan_ip();
  EXPECT_EQ(again->url, address ? std::optional(fmt::format("http://{}:{}", *address, port)) : std::nullopt);
  EXPECT_THAT(supervise::read_log(suite_, "pelto-sarn", 500).value_or(""), HasSubstr("ouvindo"));
  // A needless second process would be counted here even if the start had answered with the pid of
  // the first.
  EXPECT_EQ(testing_support::child_processes().size(), 1U);
}

TEST_F(SuperviseTest, ConcurrentStartsOfOneAppLaunchItOnce) {
  add_app("pelto-sarn");
  // Preset to an error, so that a thread which stored no answer is noticed. Each thread writes to
  // its own element of a vector that does not change size, so no lock is needed.
  std::vector<std::expected<supervise::ProcessInfo, std::string>> results(4, std::unexpected("não rodou"));
  {
    // A jthread joins when it is destroyed, so the end of this block waits for the four starts
    // before the results are read.
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&] { result = supervise::start(suite_, "pelto-sarn"); });
    }
  }
  for (const auto& result : results) {
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->pid, results.front()->pid);
  }
  EXPECT_EQ(testing_support::child_processes().size(), 1U);
}

TEST_F(SuperviseTest, StopEscalatesToSigkillWhenSigtermIsIgnored) {
  add_app("pelto-sarn");
  // With this empty file in its folder the app ignores SIGTERM and logs that it did.
  util::write_file(suite_.app_dir("pelto-sarn") / "ignore-term", "").value();
  const auto started = supervise::start(suite_, "pelto-sarn");
  ASSERT_THAT(started, IsOk());
  wait_for_port("pelto-sarn");  // the handler is in place before it listens

  // Long enough for the app to log, on a loaded machine too, that it ignores SIGTERM.
  ASSERT_TRUE(supervise::detail::stop(suite_, "pelto-sarn", {testing_support::patient(3s), 50ms}).has_value());
  // Proves the order of the signals. SIGKILL cannot be caught and leaves no line, so this one
  // shows that SIGTERM was sent first and that the app had time to react.
  EXPECT_THAT(read_text(suite_.app_log_file("pelto-sarn")), HasSubstr("SIGTERM ignorado"));
  EXPECT_TRUE(eventually([&] { return reaped(static_cast<pid_t>(started->pid)); }));
  EXPECT_FALSE(fs::exists(supervise::marker_path(suite_, "pelto-sarn")));
}

// A stop says whether it ended a running process: an install's rollback starts again only a
// service that its stop step ended.
TEST_F(SuperviseTest, AStopSaysWhetherItEndedARunningProcess) {
  add_app("pelto-sarn");
  // Comparing the result with a bool passes only for a success that holds that value, so an error
  // fails here for either expectation.
  EXPECT_EQ(supervise::detail::stop(suite_, "pelto-sarn", kQuickStop), false) << "never started";
  ASSERT_TRUE(supervise::start(suite_, "pelto-sarn").has_value());
  EXPECT_EQ(supervise::detail::stop(suite_, "pelto-sarn", kQuickStop), true);
  EXPECT_EQ(supervise::detail::stop(suite_, "pelto-sarn", kQuickStop), false) << "stopped already";
  // An app that was never installed counts as not running, which is a success and not an error.
  EXPECT_EQ(supervise::ensure_stopped(suite_, "nao-instalado"), false);
}

TEST_F(SuperviseTest, AStopKeepsTheMarkerOfAProcessThatAStartLaunchedMeanwhile) {
  add_app("pelto-sarn");
  const auto first = supervise::start(suite_, "pelto-sarn");
  ASSERT_THAT(first, IsOk());
  wait_for_port("pelto-sarn");  // its SIGTERM handler is in place

  // The app ends at once on SIGTERM, but the stop looks again only a second later: a start
  // in between finds the app stopped and launches it anew.
  std::expected<bool, std::string> stopped = std::unexpected("não rodou");
  // Up to 5 seconds of grace with a look every second. The first process ends almost at once,
  // which leaves the loop below most of a second to start the app again before the stop looks.
  std::jthread stopper([&] { stopped = supervise::detail::stop(suite_, "pelto-sarn", {5s, 1s}); });
  std::optional<supervise::ProcessInfo> second;
  EXPECT_TRUE(eventually([&] {
    auto started = supervise::start(suite_, "pelto-sarn");
    // While the first process still runs, a start simply answers with it, so only another pid
    // means a new launch. A start that fails is tried again.
    if (started && started->pid != first->pid) {
      second = std::move(*started);
    }
    return second.has_value();
  }));
  // `stopped` is written by the other thread, so it may be read only after the join.
  stopper.join();
  ASSERT_THAT(stopped, IsOk());
  ASSERT_TRUE(second.has_value());

  // The stop may remove only the record of the process it ended. Removing whatever lies at the
  // marker path would leave the second process running with no record of it.
  EXPECT_EQ(supervise::StoredMarker::read(supervise::marker_path(suite_, "pelto-sarn")),
            (supervise::StoredMarker{second->pid, second->started_at}))
      << "the new process runs untracked";
  const auto running = supervise::status(suite_, "pelto-sarn");
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->pid, second->pid);
}

// Runs only as a process of an app in StopEndsTheAppsOwnChildrenToo, from this program started
// again (kThreadedWorker): ignores SIGTERM and ends its main thread while another thread runs
// on, so that the process lives on with a main thread that reads as a zombie.
TEST(ThreadedWorker, DISABLED_EndsItsMainThreadWhileAnotherRuns) {
  ::signal(SIGTERM, SIG_IGN);
  // Detached because a joinable std::thread ends the program when it is destroyed, and this
  // temporary dies at the end of the statement. The loop is needed because pause() returns after
  // each signal that a handler took.
  std::thread([] {
    for (;;) {
      ::pause();
    }
  }).detach();
  // This thread alone, where exit() would end the whole process.
  ::syscall(SYS_exit, 0);
}

// Each case runs a shell script as the connector, waits until the app and its worker are in the
// state the case is about, and expects one stop to end both. The cases differ in who ends on
// SIGTERM, in the worker's process group and threads, and in when orphans are reaped.
TEST_F(SuperviseTest, StopEndsTheAppsOwnChildrenToo) {
  // The worker sets its trap before it writes worker.pid, so a pid in the file means that the trap
  // is in place. Its sleep runs in the background because a shell interrupts `wait` at once for a
  // trapped signal, while it would let a foreground command finish first. The outer `wait` keeps
  // the app alive beside its worker.
  static constexpr const char* kEndsOnSigterm =
      "sh -c 'trap \"echo SIGTERM > worker.term; exit\" TERM; sleep 600 & echo $$ > worker.pid; wait' &\nwait\n";
  // This program, as ThreadedWorker.DISABLED_EndsItsMainThreadWhileAnotherRuns.
  static constexpr const char* kThreadedWorker =
      "\"$PELTO_TEST_PROGRAM\" --gtest_filter=ThreadedWorker.DISABLED_EndsItsMainThreadWhileAnotherRuns "
      "--gtest_also_run_disabled_tests";
  // Resolved here, since /proc/self/exe read by the script would name the program that reads it.
  // The script gets the path through the inherited environment.
  const ScopedEnv program("PELTO_TEST_PROGRAM", fs::read_symlink("/proc/self/exe").c_str());
  struct Case {
    const char* what;
    std::string script;  // run.sh of the connector; it writes its worker's pid to worker.pid
    // The SIGTERM reaches the worker, which writes "SIGTERM" to worker.term and ends: the
    // stop then ends within the program's own grace period, with no SIGKILL.
    bool clean_shutdown;
    // The app's orphans come to the test, which reaps them only after the stop, as an init
    // that reaps late does: ended workers wait as zombies meanwhile.
    bool late_reaper;
    // The worker (kThreadedWorker) ends its main thread while another runs on; the stop comes
    // once it has. When the worker is the app itself, no shell waits.
    bool main_thread_ends = false;
    // The worker has moved to a process group of its own (setpgid, as job control and daemons
    // do), which a signal to the app's group misses; the stop comes once it has.
    bool own_group = false;
  };
  // Children inherit an ignored signal, also across exec, so the place of the trap decides who
  // ignores SIGTERM. The first script starts its worker before `trap '' TERM`, which leaves the
  // worker with the default action. The second sets the trap in the subshell, so the sleep that
  // replaces it goes on ignoring the signal. Where the script itself uses exec after writing `$$`,
  // the pid stays the same and the worker is the app.
  const Case cases[] = {
      {"the app ignores SIGTERM, its worker does not",
       "sleep 600 & echo $! > worker.pid\ntrap '' TERM\nwhile :; do sleep 0.05; done\n", false, false},
      {"the app ends on SIGTERM, its worker ignores it",
       "(trap '' TERM; exec sleep 600) & echo $! > worker.pid\nwait\n", false, false},
      {"the app ends on SIGTERM, its worker ignores it and has ended its main thread while another runs",
       fmt::format("{} & echo $! > worker.pid\nwait\n", kThreadedWorker), false, false, true},
      {"the app ignores SIGTERM and has ended its main thread while another runs",
       fmt::format("echo $$ > worker.pid\nexec {}\n", kThreadedWorker), false, false, true},
      {"the app and its worker both end on SIGTERM, the worker in a process group of its own",
       "perl -e 'setpgrp(0, 0); exec \"sh\", \"-c\", q{trap \"echo SIGTERM > worker.term; exit\" TERM; "
       "sleep 600 & echo $$ > worker.pid; wait}' &\nwait\n",
       true, false, false, true},
      {"the app and its worker both end on SIGTERM", kEndsOnSigterm, true, false},
      {"the app and its worker both end on SIGTERM, and are reaped late", kEndsOnSigterm, true, true},
  };
  // The default grace period, stretched for slow machines. Cases with a clean shutdown must finish
  // inside it, so too short a period would fail on slowness alone.
  const supervise::detail::StopTiming grace{testing_support::patient(supervise::detail::StopTiming{}.wait),
                                            supervise::detail::StopTiming{}.probe_interval};
  const fs::path folder = suite_.versions_dir("pelto-bravik") / "1.0.0";
  fs::create_directories(folder);
  util::write_file(suite_.app_dir("pelto-bravik") / "current", "1.0.0").value();
  apps_.push_back("pelto-bravik");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases reuse one version folder. The script is started directly, which takes both the
    // interpreter line and mode 0755.
    testing_support::write_files(folder,
                                 {testing_support::TarEntry::file("pelto-launch.json", R"({"command":"run.sh"})"),
                                  testing_support::TarEntry::file("run.sh", "#!/bin/sh\n" + c.script, 0755)});
    // What the previous case left has to go: an old worker.pid would end the wait below with a
    // dead pid, and an old worker.term would pass for this case's SIGTERM.
    fs::remove(folder / "worker.pid");
    fs::remove(folder / "worker.term");
    // Declared before the guard, which reads it when the round ends. It stays 0 if the start
    // fails, and then no child is spared.
    pid_t app = 0;
    // Runs at the end of each round, also when an ASSERT leaves the test. It gives up the
    // subreaper role first, so that orphans of later cases do not come to the test, and then kills
    // and collects those that did.
    const util::ArmedScopeGuard reap_orphans([&] {
      if (!c.late_reaper) {
        return;
      }
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
      for (const pid_t orphan : testing_support::child_processes()) {
        if (orphan != app) {  // the launcher reaps the app itself
          ::kill(orphan, SIGKILL);
          ::waitpid(orphan, nullptr, 0);
        }
      }
    });
    if (c.late_reaper) {
      // A subreaper adopts orphaned descendants in place of init. The ended worker thus stays a
      // zombie child of the test until the guard runs, and a stop that took a zombie for a running
      // process would wait out its grace period.
      ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    const auto started = supervise::start(suite_, "pelto-bravik");
    ASSERT_THAT(started, IsOk());
    app = static_cast<pid_t>(started->pid);
    pid_t worker = 0;
    ASSERT_TRUE(eventually([&] {
      // The shell creates the file before it writes the pid, so it can be read empty. atoi gives 0
      // for that, as for a missing file, and both are tried again.
      worker = std::atoi(util::read_file(folder / "worker.pid").value_or("0").c_str());
      return worker > 0;
    }));
    if (c.main_thread_ends) {
      // Without this wait the stop could come while the main thread still runs, and the case would
      // test an ordinary process.
      ASSERT_TRUE(eventually([&] { return stat_field(worker, 3) == "Z"; }));
    }
    if (c.own_group) {
      // Field 5 is the process group id, which equals the pid once the worker leads a group of its
      // own.
      ASSERT_TRUE(eventually([&] { return stat_field(worker, 5) == std::to_string(worker); }));
    }
    if (worker != app) {
      // The shell has set its traps once it waits.
      ASSERT_TRUE(eventually([&] { return stat_field(app, 3) == "S"; }));
    }
    if (c.clean_shutdown) {
      // The worker's own sleep runs (past its exec, with the default action for SIGTERM), so
      // that the group's SIGTERM ends it too.
      ASSERT_TRUE(eventually([&] { return runs_child(worker, "sleep"); }));
    }

    // A steady clock, so that a change of the system time cannot distort the measured duration.
    const auto stop_began = std::chrono::steady_clock::now();
    // In the cases without a clean shutdown, the app or its worker ignores SIGTERM and the grace
    // period is bound to run out, so they use the short timing.
    ASSERT_TRUE(supervise::detail::stop(suite_, "pelto-bravik", c.clean_shutdown ? grace : kQuickStop).has_value());
    const auto stop_took = std::chrono::steady_clock::now() - stop_began;
    // With the late reaper an ended worker is still a zombie here and keeps its /proc entry, so
    // reaped() would be the wrong question.
    EXPECT_TRUE(testing_support::eventually_gone(worker)) << "the app's worker outlived the stop";
    if (c.clean_shutdown) {
      // Only a SIGTERM to the app's whole group reaches the worker; one to the app alone leaves
      // it to the SIGKILL that follows the grace period, which the worker cannot record.
      EXPECT_EQ(util::read_file(folder / "worker.term").value_or("nada"), "SIGTERM\n")
          << "the worker never got the stop's SIGTERM";
      EXPECT_LT(stop_took, grace.wait) << "the stop waited out its grace period";
    }
    EXPECT_TRUE(eventually([&] { return reaped(static_cast<pid_t>(started->pid)); }));
    ::kill(worker, SIGKILL);
  }
}

TEST_F(SuperviseTest, StoppingTheConnectorAsksItToShutDownBeforeAnySignal) {
  struct Case {
    const char* what;
    // Whether admin.token exists to authorise the shutdown request. Without it the stop has only
    // signals to work with.
    bool token;
    const char* expected_line;
    const char* absent_line;
  };
  const Case cases[] = {
      {"the connector accepts the request", true, "shutdown pedido", "SIGTERM"},
      {"no admin token: SIGTERM", false, "SIGTERM", "shutdown pedido"},
  };
  // One port serves both cases, because they run in turn and the first connector has been reaped
  // before the second starts.
  const std::uint16_t port = testing_support::free_port();
  add_connector("1.0.0", port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path token = xdg_dir_ / "pelto-bravik" / "admin.token";
    if (c.token) {
      util::write_file(token, "segredo\n").value();
    } else {
      fs::remove(token);
    }
    const auto started = supervise::start(suite_, "pelto-bravik");
    ASSERT_THAT(started, IsOk());
    // The connector must answer before it is stopped. A shutdown request sent before it listens
    // could only fail, and the first case would then not test the request.
    ASSERT_TRUE(eventually([] { return bravik::health().has_value(); }))
        << read_text(suite_.app_log_file("pelto-bravik"));
    ASSERT_TRUE(supervise::stop(suite_, "pelto-bravik").has_value());
    EXPECT_TRUE(eventually([&] { return reaped(static_cast<pid_t>(started->pid)); }));
    // The second case relies on each launch beginning a new log, as the line it must not find was
    // written to the same path by the first case.
    const std::string log = read_text(suite_.app_log_file("pelto-bravik"));
    EXPECT_THAT(log, HasSubstr(c.expected_line));
    EXPECT_THAT(log, Not(HasSubstr(c.absent_line)));
  }
}

TEST_F(SuperviseTest, AnAppThatEndsIsReapedReportedStoppedAndLosesItsPort) {
  add_app("pelto-sarn");
  const auto started = supervise::start(suite_, "pelto-sarn");
  ASSERT_THAT(started, IsOk());
  const std::uint16_t port = wait_for_port("pelto-sarn");
  ASSERT_TRUE(supervise::status(suite_, "pelto-sarn").has_value());
  EXPECT_EQ(supervise::detail::cached_port(started->pid), port);

  ::kill(static_cast<pid_t>(started->pid), SIGKILL);
  // No stop is called in this test: the launcher itself has to notice the end and collect the
  // process. Waiting for that means that the checks below meet a pid that is gone and not a
  // zombie.
  EXPECT_TRUE(eventually([&] { return reaped(static_cast<pid_t>(started->pid)); })) << "left as a zombie";
  EXPECT_EQ(supervise::status(suite_, "pelto-sarn"), std::nullopt);
  EXPECT_FALSE(fs::exists(supervise::marker_path(suite_, "pelto-sarn")));
  // The port is cached by pid, and the system hands pids out again. A leftover entry would give
  // this app's port to an unrelated process.
  EXPECT_EQ(supervise::detail::cached_port(started->pid), std::nullopt);
  EXPECT_EQ(supervise::local_port(suite_, "pelto-sarn"), std::nullopt);
}

TEST_F(SuperviseTest, AStaleMarkerIsRemovedByStatus) {
  add_app("pelto-sarn");
  const pid_t gone = spawn({"true"});
  // Collecting the process frees its pid, so the marker below names a process that no longer
  // exists and not a zombie.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path marker = supervise::marker_path(suite_, "pelto-sarn");
  util::write_file(marker, supervise::StoredMarker{static_cast<std::uint32_t>(gone), util::now_rfc3339()}.text())
      .value();
  // The order counts: status removes the stale marker, so local_port has to be asked while it is
  // still there.
  EXPECT_EQ(supervise::local_port(suite_, "pelto-sarn"), std::nullopt);
  EXPECT_TRUE(fs::exists(marker)) << "local_port never removes the marker";
  EXPECT_EQ(supervise::status(suite_, "pelto-sarn"), std::nullopt);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SuperviseTest, UnreadableMarkersAreLeftByStatusAndRemovedByStop) {
  add_app("pelto-sarn");
  // Most of the texts below name this live process. If a stop acted on one of them, the process
  // would be hit, and the last check of the loop would show it.
  const pid_t live = spawn({"sleep", "600"});
  foreign_.push_back(live);
  const std::string now = util::now_rfc3339();
  // Each text breaks one rule: empty, not JSON, pid 0, a pid one above the largest signed 32-bit
  // number, a negative pid, a pid as string, a pid with a fraction, no start time, the pid given
  // twice, and an array in place of an object. Zero and negative pids matter most, because kill()
  // takes them for whole process groups.
  const std::string texts[] = {
      "",
      "não é json",
      fmt::format(R"({{"pid":0,"startedAt":"{}"}})", now),
      fmt::format(R"({{"pid":2147483648,"startedAt":"{}"}})", now),
      fmt::format(R"({{"pid":-{},"startedAt":"{}"}})", live, now),
      fmt::format(R"({{"pid":"{}","startedAt":"{}"}})", live, now),
      fmt::format(R"({{"pid":{}.0,"startedAt":"{}"}})", live, now),
      fmt::format(R"({{"pid":{}}})", live),
      fmt::format(R"({{"pid":{},"startedAt":"{}","pid":{}}})", live, now, live),
      fmt::format(R"([{},"{}"])", live, now),
  };
  const fs::path marker = supervise::marker_path(suite_, "pelto-sarn");
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    util::write_file(marker, text).value();
    EXPECT_EQ(supervise::StoredMarker::parse(text), std::nullopt);
    // Status finds no process in such a text and leaves the file as it is, byte for byte. The stop
    // that follows removes it without signalling anyone.
    EXPECT_EQ(supervise::status(suite_, "pelto-sarn"), std::nullopt);
    EXPECT_EQ(read_text(marker), text);
    ASSERT_TRUE(supervise::stop(suite_, "pelto-sarn").has_value());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(testing_support::signalled_or_gone(live));
  }
  // Other keys, another order and a start time that is no date are all accepted. Parsing settles
  // the form only, and whether the time fits the process is decided when the two are compared.
  const auto extra = supervise::StoredMarker::parse(R"({"outra":1,"startedAt":"x","pid":7})");
  EXPECT_EQ(extra, (supervise::StoredMarker{7, "x"}));
}

TEST_F(SuperviseTest, AReusedPidIsNeverSignalled) {
  add_app("pelto-sarn");
  const pid_t other = spawn({"sleep", "600"});
  foreign_.push_back(other);
  // Times that cannot be the start of the process just spawned: an hour too early, a minute too
  // late, years ago and no date at all. The last cannot be compared and so counts as not matching.
  const std::string starts[] = {
      util::rfc3339_utc(std::chrono::system_clock::now() - 1h),
      util::rfc3339_utc(std::chrono::system_clock::now() + 1min),
      "2020-01-01T00:00:00+00:00",
      "não é data",
  };
  const fs::path marker = supervise::marker_path(suite_, "pelto-sarn");
  for (const auto& started_at : starts) {
    SCOPED_TRACE(started_at);
    // The pid is real and alive, so only the start time can tell that this process is not the app.
    const supervise::StoredMarker recorded{static_cast<std::uint32_t>(other), started_at};
    util::write_file(marker, recorded.text()).value();
    EXPECT_EQ(supervise::local_port(suite_, "pelto-sarn"), std::nullopt);
    ASSERT_TRUE(supervise::detail::stop(suite_, "pelto-sarn", kQuickStop).has_value());
    EXPECT_FALSE(fs::exists(marker));
    // Written again because the stop has removed it, and status has to meet the same marker.
    util::write_file(marker, recorded.text()).value();
    EXPECT_EQ(supervise::status(suite_, "pelto-sarn"), std::nullopt);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(testing_support::signalled_or_gone(other));
  }

  // The same process recorded with its own start counts as the app and is stopped.
  util::write_file(marker, supervise::StoredMarker{static_cast<std::uint32_t>(other), util::now_rfc3339()}.text())
      .value();
  // The recorded time is slightly later than the real start, since the loop ran in between. The
  // comparison must allow that much, though the minute tried above is already too far.
  ASSERT_TRUE(supervise::status(suite_, "pelto-sarn").has_value());
  ASSERT_TRUE(supervise::detail::stop(suite_, "pelto-sarn", kQuickStop).has_value());
  int status = 0;
  // The test is the parent, as spawn() goes past the launcher, so it has to collect the process
  // itself and learns from the status how it ended.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  // The process has been waited for, so teardown must not signal its pid, which may already belong
  // to another.
  foreign_.clear();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Reaper, ALaunchedAppIsForgottenWhileItsEndedProcessStillHoldsThePid) {
  // The reaper that every launch starts. Were the pid freed before the app's start is forgotten,
  // a new process given that pid could be taken for the app, or lose its own record to the late
  // forgetting; so whenever the pid is seen free, the record must already be gone. A round
  // watches one end as closely as it can; several rounds give a wrong order many chances to show.
  TempDir root;
  const install::layout::Suite suite{root.path()};
  fs::create_directories(suite.app_dir("pelto-sarn"));
  // Passed straight to launch(), so the test needs neither a node runtime nor a manifest, just a
  // program, its arguments and a folder to run in.
  const supervise::LaunchSpec sleeper{"/bin/sleep", {"600"}, root.path(), {}};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto started = supervise::detail::launch(suite, "pelto-sarn", sleeper);
    ASSERT_THAT(started, IsOk());
    const auto pid = static_cast<pid_t>(started->pid);
    // The record has to exist before the kill, or finding it gone afterwards would prove nothing.
    ASSERT_NE(supervise::detail::known_start(started->pid, started->started_at), std::nullopt);
    ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + testing_support::patient(testing_support::kPatience);
    // Looks without any pause. A sleep between looks would give a late forgetting time to finish
    // before the check below and so hide a wrong order.
    while (!reaped(pid)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ended app was left as a zombie";
    }
    EXPECT_EQ(supervise::detail::known_start(started->pid, started->started_at), std::nullopt)
        << "the pid was freed before the app was forgotten";
  }
}

TEST_F(SuperviseTest, ProcessStartTimeMatchesTheWallClock) {
  // Taken on both sides of the spawn, so that the true start lies between the two times, apart
  // from rounding.
  const auto before = std::chrono::system_clock::now();
  const pid_t child = spawn({"sleep", "600"});
  foreign_.push_back(child);
  const auto after = std::chrono::system_clock::now();
  const auto started = supervise::detail::process_start_time(child);
  ASSERT_TRUE(started.has_value());
  // The kernel counts in clock ticks.
  EXPECT_GE(*started, before - 1s);
  EXPECT_LE(*started, after + 1s);
  // No process has an entry for pid 0 in /proc, so there is no start time to answer.
  EXPECT_EQ(supervise::detail::process_start_time(0), std::nullopt);
}

TEST_F(SuperviseTest, StartFailuresLeaveNothingRunning) {
  struct Case {
    const char* what;
    // Breaks one thing in a complete install. It runs after `suite_` has been pointed at the
    // case's own root, which the lambdas read through the fixture.
    std::function<void()> arrange;
    std::string expected;
    // True only where the case itself puts a folder at the marker path. That folder holds another
    // one, so a plain remove cannot clear it, and it must still be there after the failure.
    bool marker_expected;
  };
  const std::string app = "pelto-quillet";
  const Case cases[] = {
      {"no node runtime", [&] { fs::remove_all(suite_.root / "runtime"); },
       "pelto-node ainda não foi instalado nesta máquina", false},
      {"no app folder", [&] { fs::remove_all(suite_.app_dir(app)); },
       "não foi possível iniciar pelto-quillet: No such file or directory", false},
      {"log path is a folder", [&] { fs::create_directories(suite_.app_log_file(app)); },
       "não foi possível abrir o log de pelto-quillet: Is a directory", false},
      {"marker path is a folder", [&] { fs::create_directories(supervise::marker_path(suite_, app) / "x"); },
       "não foi possível registrar pelto-quillet: Is a directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    // A new root per case, so that the damage done by one does not reach the next. `suite_` keeps
    // pointing at the last root afterwards, which does not disturb teardown because this test
    // registers no app.
    suite_ = install::layout::Suite{root.path()};
    testing_support::install_node_runtime(root.path());
    testing_support::write_files(suite_.app_dir(app), testing_support::node_app_files("1.0.0"));
    c.arrange();
    const auto started = supervise::start(suite_, app);
    EXPECT_THAT(started, FailsWith(c.expected));
    EXPECT_EQ(fs::is_directory(supervise::marker_path(suite_, app)), c.marker_expected);
    EXPECT_FALSE(fs::is_regular_file(supervise::marker_path(suite_, app)));
    // A process launched before the failure was killed and reaped before the answer.
    EXPECT_THAT(testing_support::child_processes(), testing::IsEmpty());
  }
  // A name that would lead out of its folder is refused with an error that quotes it. Status can
  // answer only with a process or with nothing, so here it answers nothing.
  EXPECT_THAT(supervise::start(suite_, "../x"), FailsWith("nome de aplicativo inválido: ../x"));
  EXPECT_THAT(supervise::stop(suite_, "../x"), FailsWith("nome de aplicativo inválido: ../x"));
  EXPECT_EQ(supervise::status(suite_, "../x"), std::nullopt);
}

TEST_F(SuperviseTest, TheConnectorLaunchComesFromItsManifest) {
  const fs::path folder = suite_.versions_dir("pelto-bravik") / "2.0.0";
  fs::create_directories(folder / "bin");
  util::write_file(folder / "bin" / "x", "#!/bin/sh\n", 0755).value();
  util::write_file(folder / "Pelto.Bravik", "#!/bin/sh\n", 0755).value();
  util::write_file(suite_.app_dir("pelto-bravik") / "current", "2.0.0").value();
  const std::string manifest = supervise::LaunchManifest::kFileName;

  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // nothing: no file
    // On success the program and its arguments, otherwise the full error text.
    std::expected<std::pair<fs::path, std::vector<std::string>>, std::string> expected;
  };
  const std::string outside = "pelto-launch.json: comando fora da pasta do app: ";
  // A command has to be a relative path of plain names: a leading slash, `.`, `..` at any depth
  // and a backslash are refused. That check comes before the search for the file, as /usr/bin/x
  // gets the message about the folder and not the one about a missing program. An empty command
  // passes it, joins to the folder itself and is then reported as not found, like the command
  // `bin`, which is a folder.
  const Case cases[] = {
      {"no manifest", std::nullopt, std::pair{folder / "Pelto.Bravik", std::vector<std::string>{}}},
      {"command and args", R"({"command":"bin/x","args":["--porta","1"],"outra":true})",
       std::pair{folder / "bin/x", std::vector<std::string>{"--porta", "1"}}},
      {"no args", R"({"command":"bin/x"})", std::pair{folder / "bin/x", std::vector<std::string>{}}},
      {"absolute", R"({"command":"/usr/bin/x"})", std::unexpected(outside + "/usr/bin/x")},
      {"parent", R"({"command":"../x"})", std::unexpected(outside + "../x")},
      {"current", R"({"command":"./x"})", std::unexpected(outside + "./x")},
      {"inner parent", R"({"command":"bin/../../x"})", std::unexpected(outside + "bin/../../x")},
      {"backslash", R"({"command":"bin\\x"})", std::unexpected(outside + "bin\\x")},
      {"missing program", R"({"command":"bin/y"})",
       std::unexpected((folder / "bin/y").string() + " não foi encontrado em " + folder.string())},
      {"a folder", R"({"command":"bin"})",
       std::unexpected((folder / "bin").string() + " não foi encontrado em " + folder.string())},
      {"empty command", R"({"command":""})",
       std::unexpected((folder / "").string() + " não foi encontrado em " + folder.string())},
      {"no command", R"({"args":[]})", std::unexpected(manifest + " ilegível: missing field `command`")},
      {"args not strings", R"({"command":"bin/x","args":[1]})",
       std::unexpected(manifest +
                       " ilegível: " + supervise::LaunchManifest::parse(R"({"args":[1],"command":""})").error())},
      {"not an object", "[]",
       std::unexpected(manifest + " ilegível: " + supervise::LaunchManifest::parse("[]").error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that the one without a manifest does not see the file of the case
    // before.
    fs::remove(folder / manifest);
    if (c.manifest) {
      util::write_file(folder / manifest, *c.manifest).value();
    }
    const auto to_run = supervise::launch_spec(suite_, "pelto-bravik");
    if (!c.expected) {
      EXPECT_THAT(to_run, FailsWith(c.expected.error()));
      continue;
    }
    ASSERT_THAT(to_run, IsOk());
    EXPECT_EQ(to_run->program, c.expected->first);
    EXPECT_EQ(to_run->args, c.expected->second);
    // The working folder is the version folder, also when the program lies in `bin` below it.
    EXPECT_EQ(to_run->cwd, folder);
  }

  // Without a valid pointer the connector runs from its app folder.
  fs::remove(suite_.app_dir("pelto-bravik") / "current");
  // Nothing was put into the app folder itself, so the error names the folder that was searched
  // and thereby shows the fallback.
  const auto flat = supervise::launch_spec(suite_, "pelto-bravik");
  EXPECT_THAT(flat, FailsWith((suite_.app_dir("pelto-bravik") / "Pelto.Bravik").string() + " não foi encontrado em " +
                              suite_.app_dir("pelto-bravik").string()));

  // This app was never added in the test, so the launch description is made from paths alone. A
  // missing folder shows up only when the launch is tried.
  const auto node_app = supervise::launch_spec(suite_, "pelto-sarn");
  ASSERT_THAT(node_app, IsOk());
  EXPECT_EQ(node_app->program, suite_.runtime_bin_dir("node") / "node");
  EXPECT_EQ(node_app->args, std::vector<std::string>{"dist/main"});
  EXPECT_EQ(node_app->cwd, suite_.app_dir("pelto-sarn"));
  EXPECT_TRUE(node_app->env.empty());
}

TEST(ListeningPort, ReadsTheFirstNameLineWithAPort) {
  struct Case {
    const char* what;
    std::string_view output;
    std::optional<std::uint16_t> expected;
  };
  // In lsof's field output the first letter tells the kind of line: p for the pid, f for a
  // descriptor, n for a name. The port follows the last colon, so `[::1]:3000` gives 3000, and
  // without a colon the whole name is read. Names with no usable number, such as `http`, 99999
  // (above 65535), -1 or nothing, are passed over until one fits, here 4000.
  const Case cases[] = {
      {"any address", "p42\nf5\nn*:3000\n", 3000},
      {"IPv4", "p42\nf5\nn127.0.0.1:3000\n", 3000},
      {"IPv6", "p42\nf5\nn[::1]:3000\n", 3000},
      {"first of several", "p42\nf5\nn*:3000\nf6\nn*:4000\n", 3000},
      {"carriage returns", "p42\r\nn*:3000\r\n", 3000},
      {"plus sign", "n*:+8080", 8080},
      {"leading zeros", "n*:03000", 3000},
      {"no colon", "n3000", 3000},
      {"bad port skipped", "n*:http\nn*:99999\nn*:-1\nn*:\nn*:4000\n", 4000},
      {"top of the range", "n*:65535", 65535},
      {"no name line", "p42\nf5\n", std::nullopt},
      {"name not first", "xn*:3000\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supervise::detail::parse_lsof_port(c.output), c.expected) << c.what;
  }
  // The largest signed 32-bit number lies above the highest pid Linux gives out, so no such
  // process can exist.
  EXPECT_EQ(supervise::listening_port(2147483647), std::nullopt);
}

TEST(LanIp, AnswersTheLocalAddressOfTheRoute) {
  // The route to the loopback address starts at that same address, which gives an answer known
  // beforehand on any machine.
  EXPECT_EQ(supervise::detail::lan_ip("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(supervise::detail::lan_ip("não é endereço"), std::nullopt);
  TempDir dir;
  const install::layout::Suite suite{dir.path()};
  const auto address = supervise::lan_ip();
  // No app was started in this install, so no port is known and the URL falls back to 8080.
  EXPECT_EQ(supervise::callback_base_url(suite, "pelto-sarn"),
            address ? std::optional(fmt::format("http://{}:8080", *address)) : std::nullopt);
}

TEST(ReadLog, KeepsTheLastLines) {
  struct Case {
    const char* what;
    std::string content;
    std::size_t n;
    std::string expected;
  };
  // A line feed ends a line and opens no new one, so "a\nb\nc\n" has three lines and the last two
  // are b and c. "a\n\n" has two, the second of them empty, which is why one line gives an empty
  // text. A carriage return is dropped only in front of a line feed. The byte 0xff is not valid
  // UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"last two", "a\nb\nc\n", 2, "b\nc"},
      {"no final line feed", "a\nb\nc", 2, "b\nc"},
      {"more asked than there are", "a\nb\n", 10, "a\nb"},
      {"carriage returns", "a\r\nb\r\n", 10, "a\nb"},
      {"a lone carriage return stays", "a\rb\n", 1, "a\rb"},
      {"empty lines count", "a\n\nb\n", 3, "a\n\nb"},
      {"blank final line", "a\n\n", 1, ""},
      {"nothing asked", "a\n", 0, ""},
      {"empty file", "", 5, ""},
      {"invalid UTF-8", "ok\n\xff ruim\nfim\n", 2, "\xEF\xBF\xBD ruim\nfim"},
      {"accents", "ação\nolá\n", 1, "olá"},
  };
  TempDir dir;
  const install::layout::Suite suite{dir.path()};
  fs::create_directories(suite.logs_dir());
  for (const auto& c : cases) {
    util::write_file(suite.app_log_file("pelto-sarn"), c.content).value();
    const auto tail = supervise::read_log(suite, "pelto-sarn", c.n);
    ASSERT_THAT(tail, IsOk()) << c.what;
    EXPECT_EQ(*tail, c.expected) << c.what;
  }

  // A long log: only its end matters, whatever lies before.
  std::string big(20 << 20, 'x');
  // All the x's form one line of 20 MiB (20 << 20 bytes), so the third line from the end is far
  // longer than the part of the file that gets read.
  big += "\npenúltima\núltima\n";
  util::write_file(suite.app_log_file("pelto-sarn"), big).value();
  EXPECT_EQ(supervise::read_log(suite, "pelto-sarn", 2), "penúltima\núltima");
  // More lines asked than the end of the file holds: the cut line is left out.
  EXPECT_EQ(supervise::read_log(suite, "pelto-sarn", 3), "penúltima\núltima");
  std::string many;
  for (int i = 0; i < 200000; ++i) {
    many += fmt::format("linha {}\n", i);
  }
  util::write_file(suite.app_log_file("pelto-sarn"), many).value();
  EXPECT_EQ(supervise::read_log(suite, "pelto-sarn", 3), "linha 199997\nlinha 199998\nlinha 199999");
  // The last 500 of 200000 lines begin at `linha 199500`, whose offset rfind gives. One more is
  // taken off for the final line feed, which the answer leaves out.
  EXPECT_EQ(supervise::read_log(suite, "pelto-sarn", 500)->size(), many.size() - many.rfind("linha 199500") - 1);
}

TEST(ReadLog, MissingIsEmptyAndOtherErrorsAreTheSystemText) {
  TempDir dir;
  const install::layout::Suite suite{dir.path()};
  // Not even the log folder exists here. An app that has never run has an empty log, not a failed
  // read.
  EXPECT_EQ(supervise::read_log(suite, "pelto-sarn", 500), "");
  // Creates a folder at the path of the log file itself, so the read fails with the system's own
  // text.
  fs::create_directories(suite.app_log_file("pelto-sarn"));
  EXPECT_EQ(supervise::read_log(suite, "pelto-sarn", 500), std::unexpected(std::string("Is a directory")));
}

TEST(ReadLog, RefusesAtOnceWhatIsNoRegularFile) {
  TempDir dir;
  const install::layout::Suite suite{dir.path()};
  fs::create_directories(suite.logs_dir());
  const fs::path log = suite.app_log_file("pelto-sarn");
  const auto refused = std::unexpected(std::string("não é um arquivo comum"));

  // A normal open of a FIFO for reading blocks until someone opens it for writing. The read
  // therefore has to find out the kind of file without waiting.
  EXPECT_TRUE(testing_support::returns_despite_fifo(log, [&] {
    EXPECT_EQ(supervise::read_log(suite, "pelto-sarn", 500), refused);
  })) << "the read waited for a writer of the FIFO";

  // A link is not followed, even to a readable log.
  fs::remove(log);
  util::write_file(dir.path() / "other.log", "segredo\n").value();
  // The name has to be free for this call, hence the remove above. The target is an ordinary
  // readable file, so a refusal can only come from the link itself.
  fs::create_symlink(dir.path() / "other.log", log);
  EXPECT_EQ(supervise::read_log(suite, "pelto-sarn", 500), refused);
}

// A process whose image another of its threads keeps replacing, after its main thread ended, is
// never read as ended nor gone: for an instant its pid's entry may be the ended main thread
// being released, which counts no thread.
TEST(ProcStat, AProcessReplacingItsImageFromAnotherThreadIsNeverReadAsEnded) {
  const pid_t pid = spawn({PELTO_EXEC_FROM_THREAD});
  ASSERT_GT(pid, 0);
  const util::ArmedScopeGuard end([pid] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  });
  int ended = 0;
  int not_alive = 0;
  // The moment in question is very short, so it takes a great many reads to have a chance of
  // hitting it.
  for (int read = 0; read < 100'000; ++read) {
    const auto stat = supervise::detail::read_proc_stat(pid);
    // `||` binds tighter than `?:`, so a read adds at most 1, either because nothing could be read
    // or because the process read as ended. The missing value is tested first, so that an empty
    // result is not dereferenced.
    ended += !stat || supervise::detail::ended(*stat) ? 1 : 0;
    // The tests' own helper is held to the same rule, because a false "gone" there would let a
    // surviving process pass unnoticed elsewhere.
    not_alive += testing_support::process_alive(pid) ? 0 : 1;
  }
  EXPECT_EQ(ended, 0) << "reads of a running process that said it had ended or was gone";
  EXPECT_EQ(not_alive, 0) << "the same, by the tests' own reading";
}

TEST(ProcessInfo, HasItsJsonForm) {
  // A missing URL is written as null and not left out, so readers find the same three keys in both
  // forms.
  EXPECT_EQ(util::json::compact(supervise::ProcessInfo{12, "2026-03-01T12:00:05+00:00", std::nullopt}.to_json()),
            R"({"pid":12,"startedAt":"2026-03-01T12:00:05+00:00","url":null})");
  EXPECT_EQ(util::json::compact(supervise::ProcessInfo{12, "t", "http://10.0.0.2:3000"}.to_json()),
            R"({"pid":12,"startedAt":"t","url":"http://10.0.0.2:3000"})");
}

}  // namespace
