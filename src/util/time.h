#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// UTC time as RFC 3339 text with the offset written "+00:00" (never "Z") and as few
// fraction digits as the value needs: none, 3, 6 or 9.
// Example: 2026-12-15T20:31:07.482913055+00:00
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// rfc3339_utc of the current wall-clock time.
std::string now_rfc3339();

// The instant that RFC 3339 text names: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9
// digits, then "Z" or an offset "+HH:MM" / "-HH:MM". Nothing for any other text (a "t" or a
// blank in place of the "T" included), an impossible date or time, or an instant before 1970.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Adds `ms` milliseconds to `start`, saturating at the clock's largest value instead
// of overflowing (time-outs arrive from outside and can be as large as 2^64-1 ms).
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start, std::uint64_t ms);

}  // namespace util
