#pragma once

// What the files of process supervision share, and the seams its tests reach. Only
// supervision's own files and its tests include this header; everyone else goes through
// `supervise.h`.

#include "install/layout.h"
#include "services/supervise.h"
#include "util/result.h"
#include "util/spawn.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace supervise::detail {

// "nome de aplicativo inválido: {}" with `app`.
std::string invalid_app(std::string_view app);

// ---- process identity (identity.cpp) ------------------------------------------------------

// What supervision reads of `/proc/<pid>/stat`.
struct ProcStat {
  char state = '?';               // the main thread's alone
  pid_t group = 0;                // the process group's id
  pid_t session = 0;              // the session's id
  long threads = 0;               // the whole process's, an ended main thread included
  std::uint64_t start_ticks = 0;  // the start, in clock ticks since boot
};

// Nothing when the process is gone or its entry cannot be read.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// True when the whole process has ended (a zombie, or being reaped), not only its main thread:
// every question of whether a process still runs goes through this.
bool ended(const ProcStat& stat);

// Notes the exact kernel start of a process this launcher started, recorded as `started_at`.
void remember_start(std::uint32_t pid, std::string started_at, std::uint64_t ticks);
// Drops what `remember_start` noted for `pid`.
void forget_start(std::uint32_t pid);
// The start ticks noted for `pid` under `started_at`, if any.
std::optional<std::uint64_t> known_start(std::uint32_t pid, std::string_view started_at);

// True when `pid` is alive, not `ended`, and is the process recorded as started at
// `started_at` (RFC 3339): for a process this launcher started, its start as the kernel
// counts it is the one noted at the launch; for any other, the kernel's start lies within a
// few seconds of `started_at`. False for any failure to tell.
bool same_process(std::uint32_t pid, std::string_view started_at);

// The wall-clock time at which `pid` started, from its `/proc/<pid>/stat` start time and the
// clocks now. Nothing when the process is gone, `ended` or its entry unreadable.
std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid);

// ---- ports and addresses (ports.cpp) ------------------------------------------------------

// The port remembered for `pid`; on a miss `listening_port`, remembered when found.
std::optional<std::uint16_t> cached_listening_port(std::uint32_t pid);
// The port remembered for `pid`, if any.
std::optional<std::uint16_t> cached_port(std::uint32_t pid);
// Drops the port remembered for `pid`.
void forget_port(std::uint32_t pid);

// The port in `lsof -Fn` output: the text after the last ":" of the first "n" line that is a
// decimal number from 0 to 65535 (an optional leading "+").
std::optional<std::uint16_t> parse_lsof_port(std::string_view output);

// `lan_ip` with another address to connect to.
std::optional<std::string> lan_ip(const char* probe_address);

// ---- launching and reaping (launch.cpp, reaping.cpp) --------------------------------------

// Launches `to_run` for `app` with its log and writes its marker, then hands the process to a
// reaper of its own (`util::reap_in_background`), which runs `forget_process` once the process
// has ended and before it reaps it. Errors as `start`'s.
util::Expected<ProcessInfo, std::string> launch(const install::layout::Suite& suite, std::string_view app,
                                                const LaunchSpec& to_run);

// Forgets the start and the port noted for `pid`: what the reaper of an app runs once the app
// has ended, before its pid is freed.
void forget_process(std::uint32_t pid);

// ---- starting and stopping (lifecycle.cpp) ------------------------------------------------

// The lock of one app's marker: starts, stops and the removal of a stale marker of the same
// app take it, so none of them removes a marker that another one has just written.
std::shared_ptr<std::mutex> app_lock(const std::filesystem::path& marker);

// The waits of `stop`. The program uses the defaults; tests shorten them.
struct StopTiming {
  std::chrono::milliseconds wait{std::chrono::seconds(10)};
  std::chrono::milliseconds probe_interval{200};
};

util::Expected<bool, std::string> stop(const install::layout::Suite& suite, std::string_view app,
                                       const StopTiming& timing);

}  // namespace supervise::detail
