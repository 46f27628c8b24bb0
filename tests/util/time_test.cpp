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
  const Case cases[] = {
      {seconds{1797366667}, "2026-12-15T20:31:07+00:00"},
      {seconds{1797366667} + milliseconds{482}, "2026-12-15T20:31:07.482+00:00"},
      {seconds{1797366667} + microseconds{482913}, "2026-12-15T20:31:07.482913+00:00"},
      {seconds{1797366667} + nanoseconds{482913055}, "2026-12-15T20:31:07.482913055+00:00"},
      {seconds{1797366667} + nanoseconds{1000}, "2026-12-15T20:31:07.000001+00:00"},
      {nanoseconds{0}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    const system_clock::time_point when{duration_cast<system_clock::duration>(c.since_epoch)};
    EXPECT_EQ(util::rfc3339_utc(when), c.expected);
  }
}

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  const auto start = steady_clock::now();
  EXPECT_EQ(util::deadline_after(start, 1500), start + milliseconds{1500});
  EXPECT_EQ(util::deadline_after(start, std::numeric_limits<std::uint64_t>::max()), steady_clock::time_point::max());
}

}  // namespace
