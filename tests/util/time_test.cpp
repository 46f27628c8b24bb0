/*
 * Checks the conversion of system clock times to RFC 3339 text and back, and the computing of
 * steady clock deadlines. The writing and parsing tables share one base instant, 1797366667
 * seconds after the epoch, and the parsing test ends with a round trip through both functions.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono;

TEST(Rfc3339Utc, UsesAsFewFractionDigitsAsTheValueNeeds) {
  struct Case {
    nanoseconds since_epoch;
    const char* expected;
  };
  // Fractions come in groups of three digits: 1000 ns is written as .000001, not .000001000.
  const Case cases[] = {
      {seconds{1797366667}, "2026-12-15T20:31:07+00:00"},
      {seconds{1797366667} + milliseconds{482}, "2026-12-15T20:31:07.482+00:00"},
      {seconds{1797366667} + microseconds{482913}, "2026-12-15T20:31:07.482913+00:00"},
      {seconds{1797366667} + nanoseconds{482913055}, "2026-12-15T20:31:07.482913055+00:00"},
      {seconds{1797366667} + nanoseconds{1000}, "2026-12-15T20:31:07.000001+00:00"},
      {nanoseconds{0}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // The cast is needed where the clock ticks more coarsely than nanoseconds, as that conversion
    // is not implicit.
    const system_clock::time_point when{duration_cast<system_clock::duration>(c.since_epoch)};
    EXPECT_EQ(util::rfc3339_utc(when), c.expected);
  }
}

TEST(ParseRfc3339, ReadsWhatRfc3339UtcWritesAndOtherOffsets) {
  struct Case {
    const char* text;
    nanoseconds since_epoch;
  };
  // The offset is subtracted to reach UTC: 17:31:07-03:00 and 22:01:07+01:30 are both 20:31:07.
  // Fraction digits count by position, so .5 is 500 ms.
  const Case cases[] = {
      {"2026-12-15T20:31:07+00:00", seconds{1797366667}},
      {"2026-12-15T20:31:07.482913055+00:00", seconds{1797366667} + nanoseconds{482913055}},
      {"2026-12-15T20:31:07.5Z", seconds{1797366667} + milliseconds{500}},
      {"2026-12-15T17:31:07-03:00", seconds{1797366667}},
      {"2026-12-15T22:01:07+01:30", seconds{1797366667}},
      {"2024-02-29T00:00:00+00:00", seconds{1709164800}},
      {"1970-01-01T00:00:00Z", nanoseconds{0}},
  };
  for (const auto& c : cases) {
    const auto parsed = util::parse_rfc3339(c.text);
    // Stops the test here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(duration_cast<nanoseconds>(parsed->time_since_epoch()), c.since_epoch) << c.text;
  }
  const system_clock::time_point now = system_clock::now();
  // Equality holds only if writing and parsing keep every tick of the clock; an empty result would
  // also compare unequal.
  EXPECT_EQ(util::parse_rfc3339(util::rfc3339_utc(now)), now);
}

TEST(ParseRfc3339, RefusesOtherText) {
  // Each text is close to an accepted one: a tenth fraction digit, a trailing space, 29 February
  // in a common year, an instant before 1970 or a sign in place of a year digit.
  const char* const refused[] = {
      "",
      "2026-12-15",
      "2026-12-15 20:31:07+00:00",
      "2026-12-15t20:31:07+00:00",
      "2026-12-15T20:31:07",
      "2026-12-15T20:31:07.+00:00",
      "2026-12-15T20:31:07.1234567891+00:00",
      "2026-12-15T20:31:07+0000",
      "2026-12-15T20:31:07+00:00 ",
      "2026-13-15T20:31:07+00:00",
      "2023-02-29T20:31:07+00:00",
      "2026-12-15T24:00:00+00:00",
      "2026-12-15T20:60:07+00:00",
      "1969-12-31T23:59:59+00:00",
      "+026-12-15T20:31:07+00:00",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(util::parse_rfc3339(text).has_value()) << text;
  }
}

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  const auto start = steady_clock::now();
  EXPECT_EQ(util::deadline_after(start, 1500), start + milliseconds{1500});
  // As a signed 64-bit count this delay would turn into -1 ms, a deadline already past, so the
  // latest time point is expected instead.
  EXPECT_EQ(util::deadline_after(start, std::numeric_limits<std::uint64_t>::max()), steady_clock::time_point::max());
}

}  // namespace
