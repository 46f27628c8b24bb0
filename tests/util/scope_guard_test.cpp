#include "util/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Returns early at `exit_at` (1 or 2), or throws at 3, or disarms and runs through at 0.
int cleanups_after(int exit_at) {
  int cleanups = 0;
  try {
    util::ArmedScopeGuard cleanup([&] { ++cleanups; });
    [&] {
      util::ArmedScopeGuard inner([&] { ++cleanups; });
      if (exit_at == 1) return;
      if (exit_at == 3) throw std::runtime_error("x");
      inner.disarm();
    }();
    if (exit_at == 2) return cleanups;  // read before the outer guard runs
    cleanup.disarm();
  } catch (const std::runtime_error&) {
  }
  return cleanups;
}

TEST(ArmedScopeGuard, RunsOnEveryWayOutUnlessDisarmed) {
  struct Case {
    const char* what;
    int exit_at;
    int expected;
  };
  const Case cases[] = {
      {"disarmed on the way through", 0, 0},
      {"early return from the inner scope", 1, 1},
      {"inner disarmed, outer still armed when the count is read", 2, 0},
      {"exception through both scopes", 3, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanups_after(c.exit_at), c.expected) << c.what;
  }
}

}  // namespace
