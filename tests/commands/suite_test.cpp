/*
 * Checks that the data root is worked out from HOME at each call, and that an empty HOME is
 * refused with the same text as an unset one.
 */
#include "commands/suite.h"

#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using testing_support::FailsWith;
using testing_support::ScopedEnv;

TEST(Suite, FindsTheDataRootFromHome) {
  {
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(commands::suite().value().root, "/home/ana/.local/share/pelto");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_THAT(commands::suite(), FailsWith("HOME não está definida"));
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_THAT(commands::suite(), FailsWith("HOME não está definida"));
  }
}

}  // namespace
