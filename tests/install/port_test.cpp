#include "install/port.h"

#include "support/listener.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing_support::PortHolder;


TEST(FindFreePort, TakesTheFirstCandidateThatCanBeBound) {
  struct Case {
    const char* what;
    std::uint16_t first;
    std::uint16_t held_from;
    std::uint16_t held_to;  // below held_from: nothing held
    std::optional<std::uint16_t> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the first port when it is free", 55432, 1, 0, 55432, ""},
      {"past two taken ports", 55432, 55432, 55433, 55434, ""},
      {"the last of the twenty", 55432, 55432, 55450, 55451, ""},
      {"all twenty taken", 55432, 55432, 55451, std::nullopt,
       "passo initdb falhou: nenhuma porta livre entre 55432 e 55451"},
      {"never past 65535", 65530, 65530, 65534, 65535, ""},
      {"the range ends at 65535", 65530, 65530, 65535, std::nullopt,
       "passo initdb falhou: nenhuma porta livre entre 65530 e 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto held = testing_support::hold_ports(c.held_from, c.held_to);
    const auto found = install::port::find_free_port(c.first);
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(*found, *c.expected);
    } else {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_EQ(found.error().display(), c.error);
    }
  }
}

TEST(FindFreePort, ClosesTheProbeSoTheCallerCanBindThePort) {
  const auto found = install::port::find_free_port(55432);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_TRUE(PortHolder(*found).holding());
}

}  // namespace
