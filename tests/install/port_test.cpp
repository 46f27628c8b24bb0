#include "install/port.h"

#include "support/held_ports.h"
#include "support/listener.h"
#include "support/matchers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing::Eq;
using testing_support::FailsWithText;
using testing_support::HeldPorts;
using testing_support::IsOk;
using testing_support::PortHolder;

// Above the kernel's range of ports for outgoing connections (32768 to 60999), so that no
// connection of another test takes a port that a case frees.
constexpr std::uint16_t kSearchFrom = 61000;

TEST(FindFreePort, TakesTheFirstOfTwentyCandidatesThatCanBeBound) {
  struct Case {
    const char* what;
    std::optional<std::uint16_t> freed;  // offset in the run of twenty; none: all taken
  };
  const Case cases[] = {
      {"the first port when it is free", 0},
      {"past two taken ports", 2},
      {"the last of the twenty", 19},
      {"all twenty taken", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint16_t first = 0;
    auto held = testing_support::free_run(kSearchFrom, 20, first);
    ASSERT_NE(first, 0);
    if (c.freed) {
      held.release(first + *c.freed);
    }
    const auto found = install::port::find_free_port(first);
    if (c.freed) {
      ASSERT_THAT(found, IsOk());
      EXPECT_EQ(*found, first + *c.freed);
    } else {
      EXPECT_THAT(
          found,
          FailsWithText(Eq(fmt::format("passo initdb falhou: nenhuma porta livre entre {} e {}", first, first + 19))));
    }
  }
}

TEST(FindFreePort, NeverLooksPast65535) {
  {
    // Taken by this test or by anyone else: none of them can be bound.
    const HeldPorts held(65530, 65535);
    const auto found = install::port::find_free_port(65530);
    EXPECT_THAT(found, FailsWithText(Eq("passo initdb falhou: nenhuma porta livre entre 65530 e 65535")));
  }
  HeldPorts held(65530, 65535);
  if (!held.holds(65535)) {
    GTEST_SKIP() << "another program holds port 65535";
  }
  held.release(65535);
  EXPECT_EQ(install::port::find_free_port(65530).value_or(0), 65535);
}

TEST(FindFreePort, ClosesTheProbeSoTheCallerCanBindThePort) {
  const auto found = install::port::find_free_port(kSearchFrom);
  ASSERT_THAT(found, IsOk());
  EXPECT_TRUE(PortHolder(*found).holding());
}

}  // namespace
