/*
 * Converts between system-clock instants and RFC 3339 text, and computes deadlines on the steady
 * clock. Parsing walks the text once from left to right: small helpers share a position that moves
 * only past what they accept, and the first mismatch ends the parse with no value. Formatting goes
 * the other way, splitting an instant into whole seconds for the calendar and nanoseconds for the
 * fraction. The deadline arithmetic stands apart from both and clamps instead of overflowing.
 */
#include "util/time.h"

#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>

namespace util {

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = (since_epoch - secs).count();
  // duration_cast rounds toward zero, so an instant before 1970 leaves a negative remainder;
  // borrowing a second makes the fraction count forward. Half a second before the epoch becomes
  // second -1 plus 500,000,000 ns, printed as 23:59:59.500.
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
    // Zero padding keeps the place value: 5,000,000 ns gives ".005", not ".5".
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

namespace {

// The decimal number of exactly `count` digits at `pos`, advancing `pos`; -1 when not digits.
int digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) {
    return -1;
  }
  const auto value = parse_unsigned<unsigned>(text.substr(pos, count));
  // A sign or blank fails here too, and `pos` stays where it was. Callers catch the -1 with their
  // range checks.
  if (!value) {
    return -1;
  }
  pos += count;
  return static_cast<int>(*value);
}

bool take(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) {
    return false;
  }
  ++pos;
  return true;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; the parser checks it before calling.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const int year = digits(text, pos, 4);
  if (year < 0 || !take(text, pos, '-')) {
    return std::nullopt;
  }
  const int month = digits(text, pos, 2);
  if (month < 1 || month > 12 || !take(text, pos, '-')) {
    return std::nullopt;
  }
  const int day = digits(text, pos, 2);
  if (day < 1 || day > days_in_month(year, month) || !take(text, pos, 'T')) {
    return std::nullopt;
  }
  const int hour = digits(text, pos, 2);
  if (hour < 0 || hour > 23 || !take(text, pos, ':')) {
    return std::nullopt;
  }
  const int minute = digits(text, pos, 2);
  if (minute < 0 || minute > 59 || !take(text, pos, ':')) {
    return std::nullopt;
  }
  const int second = digits(text, pos, 2);
  // A leap second written as 60 is refused.
  if (second < 0 || second > 59) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (take(text, pos, '.')) {
    // With digits up to the end of the text the search gives npos, which min turns into the text's
    // size.
    const std::size_t end = std::min(text.find_first_not_of("0123456789", pos), text.size());
    const std::size_t count = end - pos;
    // A point with no digits after it fails as well, since parse_unsigned refuses empty text.
    const auto fraction = count <= 9 ? parse_unsigned<std::uint32_t>(text.substr(pos, count)) : std::nullopt;
    if (!fraction) {
      return std::nullopt;
    }
    nanos = *fraction;
    pos = end;
    // Scales the fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250,000,000.
    for (std::size_t i = count; i < 9; ++i) {
      nanos *= 10;
    }
  }
  std::int64_t offset_minutes = 0;
  if (!take(text, pos, 'Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) {
      return std::nullopt;
    }
    const int sign = text[pos++] == '-' ? -1 : 1;
    const int offset_hours = digits(text, pos, 2);
    if (offset_hours < 0 || offset_hours > 23 || !take(text, pos, ':')) {
      return std::nullopt;
    }
    const int offset_mins = digits(text, pos, 2);
    if (offset_mins < 0 || offset_mins > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" is -330.
    offset_minutes = sign * (offset_hours * 60 + offset_mins);
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}};
  const auto local = date + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
  // Local time is UTC plus the offset, so 12:00+02:00 becomes 10:00 UTC. The 1970 limit is tested
  // on this result, not on the written date.
  const auto instant = local - minutes{offset_minutes};
  if (instant.time_since_epoch() < nanoseconds::zero()) {
    return std::nullopt;
  }
  return time_point_cast<system_clock::duration>(instant);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start, std::uint64_t ms) {
  using namespace std::chrono;
  const auto max = steady_clock::time_point::max();
  const auto room = duration_cast<milliseconds>(max - start).count();
  // `ms` is compared unsigned before the cast below, so a value too large for int64_t ends here
  // rather than turning negative.
  if (room < 0 || ms >= static_cast<std::uint64_t>(room)) {
    return max;
  }
  return start + milliseconds{static_cast<std::int64_t>(ms)};
}

}  // namespace util
