// Recognising the process a marker names: its kernel start time against the marker's
// `startedAt`, exactly for the processes this launcher started.

#include "services/supervise_detail.h"

#include "util/files.h"
#include "util/time.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

namespace supervise::detail {

namespace {

// How far the kernel's start time of a process that an earlier run of the launcher started
// may lie from the marker's `startedAt` for the two to name the same start. The marker is
// written just after the launch and the kernel counts in clock ticks since boot, while a
// process that got the pid again started at least a whole run of another program (or a
// reboot) later.
constexpr std::chrono::seconds kStartTimeTolerance{5};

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

// Never destroyed: reaper threads may still use it while the program exits.
KnownStarts& known_starts() {
  static KnownStarts* const starts = new KnownStarts;
  return *starts;
}

std::chrono::nanoseconds clock_now(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
}

bool probe(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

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

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

// One read of `/proc/<pid>/stat`, as `read_proc_stat` reads it.
std::optional<ProcStat> read_proc_stat_once(pid_t pid) {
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
  // Field 3 (state) is the first after the name, then the parent, the group (5), the
  // session (6); the number of threads is field 20 and the start time field 22.
  ProcStat stat;
  for (int field = 3; field <= 22; ++field) {
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) {
      return std::nullopt;
    }
    bool read = true;
    if (field == 3) {
      stat.state = value.front();
    } else if (field == 5) {
      read = parse_number(value, stat.group);
    } else if (field == 6) {
      read = parse_number(value, stat.session);
    } else if (field == 20) {
      read = parse_number(value, stat.threads);
    } else if (field == 22) {
      if (!parse_number(value, stat.start_ticks)) {
        return std::nullopt;
      }
      return stat;
    }
    if (!read || end == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  // A live process counts at least its one thread. No thread counted means the entry read was
  // of a thread released meanwhile: the main thread, ended, that an exec from another thread
  // has just replaced under the same pid (then the pid's next read is the new image), or the
  // ended process being reaped (then it is gone). Either way the next read tells.
  constexpr int kReads = 8;
  for (int read = 0; read < kReads; ++read) {
    auto stat = read_proc_stat_once(pid);
    if (!stat || stat->threads != 0) {
      return stat;
    }
  }
  return std::nullopt;
}

// The state is the main thread's, which may have ended while other threads run on: the process
// has ended only once that thread is also the last one counted. The kernel reads the state
// before the count, and a process whose one thread has ended can start no other, so a running
// process never reads as ended (an entry that counts no thread is read again, above).
bool ended(const ProcStat& stat) { return (stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1; }

void remember_start(std::uint32_t pid, std::string started_at, std::uint64_t ticks) {
  known_starts().remember(pid, std::move(started_at), ticks);
}

void forget_start(std::uint32_t pid) { known_starts().forget(pid); }

std::optional<std::uint64_t> known_start(std::uint32_t pid, std::string_view started_at) {
  return known_starts().ticks(pid, started_at);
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

}  // namespace supervise::detail
