/*
 * Sets environment variables through scoped objects, asks the code under test for a value or a
 * home folder, and compares the answers. The expected fallback folder is read separately from the
 * user database, so the tests follow the account that runs them. The last test checks a side
 * effect rather than an answer: the lookup must leave getpwuid's shared entry alone.
 */
#include "util/env.h"

#include "support/process.h"
#include "support/temp_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using util::HomeFallback;

// The home folder of the user database's entry for this process's user, as the test reads it.
fs::path database_home() {
  // getpwuid answers with a pointer into storage that a later call may overwrite, so the folder is
  // copied into a path at once. A user without an entry gives an empty path, which the caller
  // asserts against.
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

TEST(EnvValue, AnEmptyValueCountsAsUnset) {
  {
    ScopedEnv set("PELTO_TEST_ENV_VALUE", "a b");
    EXPECT_EQ(util::env_value("PELTO_TEST_ENV_VALUE"), "a b");
  }
  {
    ScopedEnv empty("PELTO_TEST_ENV_VALUE", "");
    EXPECT_EQ(util::env_value("PELTO_TEST_ENV_VALUE"), std::nullopt);
  }
  // A null value stands for a variable that is not set, as opposed to the empty string above; both
  // must read as nullopt.
  ScopedEnv unset("PELTO_TEST_ENV_VALUE", nullptr);
  EXPECT_EQ(util::env_value("PELTO_TEST_ENV_VALUE"), std::nullopt);
}

TEST(HomeFolder, HomeFirstThenTheUserDatabaseOnlyWhenAskedFor) {
  const fs::path database = database_home();
  ASSERT_FALSE(database.empty()) << "this user has no entry in the user database";
  struct Case {
    const char* what;
    const char* home;  // nullptr: unset
    HomeFallback fallback;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"HOME set", "/home/ana", HomeFallback::kNone, fs::path("/home/ana")},
      {"HOME set wins over the database", "/home/ana", HomeFallback::kUserDatabase, fs::path("/home/ana")},
      {"HOME taken as written", "rel/x y", HomeFallback::kNone, fs::path("rel/x y")},
      {"HOME empty, no fallback", "", HomeFallback::kNone, std::nullopt},
      {"HOME unset, no fallback", nullptr, HomeFallback::kNone, std::nullopt},
      {"HOME empty counts as unset", "", HomeFallback::kUserDatabase, database},
      {"HOME unset", nullptr, HomeFallback::kUserDatabase, database},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(util::home_folder(c.fallback), c.expected) << c.what;
  }
}

TEST(HomeFolder, LeavesTheSharedEntryThatAnotherCallerHolds) {
  const auto other = testing_support::another_user_id();
  ASSERT_TRUE(other) << "the user database holds no other user";
  ScopedEnv no_home("HOME", nullptr);
  // What a caller on another thread may be reading right now: getpwuid's one shared entry.
  const passwd* held = ::getpwuid(*other);
  ASSERT_NE(held, nullptr);
  // Copies, not pointers: comparing the shared entry with itself would pass even after it had been
  // overwritten.
  const std::string name = held->pw_name;
  const std::string dir = held->pw_dir;
  // With HOME unset the answer has to come from the database. The entry held here is another
  // user's, so a plain getpwuid for this user would replace it and the two comparisons below would
  // fail.
  ASSERT_TRUE(util::home_folder(HomeFallback::kUserDatabase).has_value());
  EXPECT_EQ(held->pw_name, name);
  EXPECT_EQ(held->pw_dir, dir);
}

}  // namespace
