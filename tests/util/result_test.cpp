/*
 * Exercises the TRY macro through small functions that succeed or fail on request. sum() chains
 * three of them, so the table can make a chosen step fail and check that its error becomes the
 * result. The last test covers a value that can be moved but not copied.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using util::Expected;

Expected<int, std::string> number(bool ok) {
  if (!ok) return std::unexpected(std::string("sem número"));
  return 20;
}

Expected<void, std::string> nothing(bool ok) {
  if (!ok) return std::unexpected(std::string("falhou"));
  return {};
}

Expected<std::unique_ptr<int>, std::string> owned() { return std::make_unique<int>(7); }

// The first failing step returns its error from this function, and later steps don't run. TRY
// yields a value for the two numbers and stands as a bare statement for the step without one. With
// three successes the result is 20 + 20 = 40.
Expected<int, std::string> sum(bool first, bool second, bool third) {
  const int a = TRY(number(first));
  TRY(nothing(second));
  const int b = TRY(number(third));
  return a + b;
}

TEST(Try, GivesTheValueOrReturnsTheFirstError) {
  struct Case {
    const char* what;
    bool first, second, third;
    Expected<int, std::string> expected;
  } const cases[] = {
      {"all succeed", true, true, true, 40},
      {"first value fails", false, true, true, std::unexpected(std::string("sem número"))},
      {"void step fails", true, false, true, std::unexpected(std::string("falhou"))},
      {"last value fails", true, true, false, std::unexpected(std::string("sem número"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sum(c.first, c.second, c.third), c.expected) << c.what;
  }
}

TEST(Try, MovesOutMoveOnlyValues) {
  const auto read = []() -> Expected<int, std::string> {
    // unique_ptr has no copy, so this line compiles just when TRY moves the value out of the
    // result.
    const std::unique_ptr<int> value = TRY(owned());
    return *value;
  };
  EXPECT_EQ(read(), 7);
}

}  // namespace
