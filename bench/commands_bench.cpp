// `local_state`, the command the UI polls every 5 seconds, on a data root with 10 installed apps
// of which 5 run, against a floor: a loop that only reads what the command must read anyway (the
// release markers, `settings.json`, the process markers and their `/proc` entries, the runtime
// markers and the machine facts), without building the answer.
//
//   build/bench/commands_bench [calls=1000]
//
// Prints both times per call and their ratio. Needs Debian's node for the running apps.
#include "commands/local_state.h"
#include "install/marker.h"
#include "install/runtime.h"
#include "install/settings.h"
#include "services/supervise.h"
#include "util/files.h"

#include <sched.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kApps = 10;
constexpr int kRunning = 5;

constexpr const char* kApp = R"JS('use strict';
require('http').createServer((req, res) => res.end('ok')).listen(0, '127.0.0.1');
)JS";

// What a reader of the same facts cannot avoid, call by call.
std::size_t floor_pass(const install::layout::Suite& suite) {
  std::size_t bytes = 0;
  const auto settings = install::settings::Settings::load(suite);
  bytes += settings.machine_id ? settings.machine_id->size() : 0;
  for (const auto& entry : fs::directory_iterator(suite.apps_dir())) {
    const auto marker = install::marker::ReleaseMarker::read(entry.path());
    if (!marker) {
      continue;
    }
    bytes += marker->version.size();
    if (const auto process = supervise::StoredMarker::read(supervise::marker_path(suite, marker->platform))) {
      bytes += util::read_file(fmt::format("/proc/{}/stat", process->pid)).value_or("").size();
    }
  }
  for (const auto* runtime : install::runtime::ALL) {
    bytes += install::runtime::read_marker(suite, *runtime) ? 1 : 0;
  }
  for (const char* fact : {"/proc/meminfo", "/etc/os-release", "/proc/self/mountinfo"}) {
    bytes += util::read_file(fact).value_or("").size();
  }
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    bytes += static_cast<std::size_t>(CPU_COUNT(&set));
  }
  struct statvfs figures {};
  if (::statvfs(suite.root.c_str(), &figures) == 0) {
    bytes += figures.f_bavail & 1;
  }
  return bytes;
}

// The time of `calls` runs of `pass`, added up.
template <class Pass>
Clock::duration timed(int calls, Pass pass) {
  const auto started = Clock::now();
  for (int i = 0; i < calls; ++i) {
    pass();
  }
  return Clock::now() - started;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::string pattern = (fs::temp_directory_path() / "pelto-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  const install::layout::Suite suite{home / ".local/share/pelto"};
  (void)suite.ensure();
  fs::create_directories(suite.runtime_bin_dir("node"));
  fs::create_symlink("/usr/bin/node", suite.runtime_bin_dir("node") / "node");

  std::vector<std::string> apps;
  for (int i = 0; i < kApps; ++i) {
    const std::string app = fmt::format("app-{}", i);
    apps.push_back(app);
    fs::create_directories(suite.app_dir(app) / "dist");
    if (!util::write_file(suite.app_dir(app) / "dist/main.js", kApp) ||
        !install::marker::ReleaseMarker::write(suite.app_dir(app),
                                               {app, "1.0.0", "rel-1", "2026-01-01T00:00:00+00:00"})) {
      std::fprintf(stderr, "cannot lay out %s\n", app.c_str());
      return 1;
    }
  }
  for (int i = 0; i < kRunning; ++i) {
    if (const auto started = supervise::start(suite, apps[i]); !started) {
      std::fprintf(stderr, "cannot start %s: %s\n", apps[i].c_str(), started.error().c_str());
      return 1;
    }
  }
  // Until every running app listens, its port is asked of lsof again at each call.
  for (int tries = 0; tries < 100; ++tries) {
    int listening = 0;
    for (int i = 0; i < kRunning; ++i) {
      listening += supervise::local_port(suite, apps[i]) ? 1 : 0;
    }
    if (listening == kRunning) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const auto first = commands::local_state();
  if (!first) {
    std::fprintf(stderr, "local_state: %s\n", first.error().c_str());
    return 1;
  }
  int running = 0;
  for (const auto& app : first->installed) {
    running += app.running ? 1 : 0;
  }
  std::printf("local_state: %zu installed, %d running\n", first->installed.size(), running);

  // The two loops take turns in blocks of 100 calls, so that a change in the machine's load
  // weighs on both alike.
  std::size_t sink = 0;
  Clock::duration command_time{};
  Clock::duration floor_time{};
  for (int done = 0; done < calls; done += 100) {
    const int block = std::min(100, calls - done);
    command_time += timed(block, [&] { sink += commands::local_state()->installed.size(); });
    floor_time += timed(block, [&] { sink += floor_pass(suite); });
  }
  const double command = std::chrono::duration<double, std::micro>(command_time).count() / calls;
  const double floor = std::chrono::duration<double, std::micro>(floor_time).count() / calls;
  std::printf("%d calls: local_state %.1f us/call, floor %.1f us/call, ratio %.2f (checksum %zu)\n", calls, command,
              floor, command / floor, sink % 10);

  for (const auto& app : apps) {
    // Clean-up after the measurement; an app that did not stop changes no figure above.
    (void)supervise::stop(suite, app);
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
