#include "util/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace util {

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds{1};
  }
  const std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);

  std::string fraction;
  if (nanos == 0) {
    fraction = "";
  } else if (nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                     std::uint64_t ms) {
  using namespace std::chrono;
  const auto max = steady_clock::time_point::max();
  const auto room = duration_cast<milliseconds>(max - start).count();
  if (room < 0 || ms >= static_cast<std::uint64_t>(room)) {
    return max;
  }
  return start + milliseconds{static_cast<std::int64_t>(ms)};
}

}  // namespace util
