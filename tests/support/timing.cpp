/*
 * Stretches wait ceilings by a factor from the environment, polls conditions against them, and
 * reads a thread's state from /proc.
 */
#include "support/timing.h"

#include "util/files.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace testing_support {

double time_factor() {
  static const double factor = [] {
    const char* text = std::getenv("PELTO_TEST_TIME_FACTOR");
    if (text == nullptr || *text == '\0') {
      return 1.0;
    }
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must be a number: "2.5" gives 2.5, while "2x", "0", "-1" and "inf" give 1.
    return *end == '\0' && std::isfinite(value) && value > 0 ? value : 1.0;
  }();
  return factor;
}

std::uint64_t patient_ms(std::chrono::milliseconds limit) { return static_cast<std::uint64_t>(patient(limit).count()); }

bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + patient(limit);
  for (;;) {
    // Probing comes before the deadline check, so even a zero limit gets one probe, and a last one
    // follows the final sleep.
    if (probe()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

pid_t this_thread_id() { return ::gettid(); }

bool thread_sleeps(pid_t tid) {
  const auto stat = util::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!stat) {
    return false;
  }
  // The state follows the name, which is in parentheses and may hold any character.
  const auto close = stat->rfind(") ");
  // In "7 (a) b) S 1" the last ") " is at 7 and the state at 9; the size check keeps `at` from
  // throwing on cut-off text.
  return close != std::string::npos && close + 2 < stat->size() && stat->at(close + 2) == 'S';
}

}  // namespace testing_support
