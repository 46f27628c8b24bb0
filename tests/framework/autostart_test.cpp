/*
 * Checks the desktop entry that starts the program at login: its text, where it is placed and what
 * happens when folders or variables are missing. Each test gets an empty temporary home and no
 * XDG_CONFIG_HOME, then changes the environment to steer where the manager writes. The manager is
 * built once per test and looks the environment up at each call, so those later changes take
 * effect on it.
 */
#include "framework/autostart.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using framework::AutostartManager;
using testing_support::FailsWith;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The order of the members matters: home_ has to exist before home_env_ takes its path. The home
// starts without a ".config" folder, and a test that expects enable to succeed there must create
// it first.
class AutostartTest : public testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", nullptr};
  AutostartManager manager_{{"Pelto Launcher", "/opt/pelto/pelto-launcher", {}}};
};

TEST_F(AutostartTest, WritesTheEntryWithItsKeysInOrder) {
  fs::create_directory(home_.path() / ".config");
  EXPECT_EQ(manager_.is_enabled(), false);
  ASSERT_TRUE(manager_.enable());
  const fs::path entry = home_.path() / ".config" / "autostart" / "Pelto Launcher.desktop";
  // The whole text is compared, so the order of the keys, the space that ends the Exec line and
  // the last newline are all part of what is checked.
  EXPECT_EQ(testing_support::read_text(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Pelto Launcher\n"
            "Comment=Pelto Launcherstartup script\n"
            "Exec=/opt/pelto/pelto-launcher \n"
            "StartupNotify=false\n"
            "Terminal=false\n");
  EXPECT_EQ(manager_.is_enabled(), true);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1) << "no temporary file left";
}

TEST_F(AutostartTest, CreatesOnlyTheAutostartFolderNeverItsParents) {
  // The fixture's home has no ".config", so creating "autostart" inside it fails with the system's
  // own message.
  auto failed = manager_.enable();
  EXPECT_THAT(failed, FailsWith("No such file or directory"));
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
}

TEST_F(AutostartTest, HonoursXdgConfigHomeAndTheUserDatabaseWithoutHome) {
  TempDir config;
  {
    // Limited to this block, so that XDG_CONFIG_HOME no longer decides the path when the lookup
    // without HOME is checked below.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    ASSERT_TRUE(manager_.enable());
    EXPECT_TRUE(fs::exists(config.path() / "autostart" / "Pelto Launcher.desktop"));
  }
  // An empty HOME counts as a missing one: the path comes from the user database, not from a
  // relative ".config".
  ScopedEnv no_home("HOME", "");
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(manager_.entry_path(), fs::path(user->pw_dir) / ".config" / "autostart" / "Pelto Launcher.desktop");
}

TEST_F(AutostartTest, TheUserDatabaseLookupLeavesTheSharedEntryOfOtherCallers) {
  // Any thread may ask for the entry's place; one that reads the user database through
  // getpwuid's shared entry would overwrite what another thread is reading.
  const auto other = testing_support::another_user_id();
  ASSERT_TRUE(other) << "the user database holds no other user";
  ScopedEnv no_home("HOME", nullptr);
  // The pointer leads into storage that a later getpwuid call may overwrite. The entry is another
  // user's because a lookup of the current user would otherwise write the same name back and go
  // unnoticed.
  const passwd* held = getpwuid(*other);
  ASSERT_NE(held, nullptr);
  const std::string name = held->pw_name;
  ASSERT_TRUE(manager_.entry_path().has_value());
  EXPECT_EQ(held->pw_name, name);
}

TEST_F(AutostartTest, QuotesAPathTheEntryFormatWouldSplit) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // A space needs quotes around the path. A percent sign is doubled, as a single one starts a
  // field code in Exec. A dollar sign is escaped twice: quoting turns it into \$, and the escaping
  // of the entry's string values then doubles that backslash, so the file holds two before the
  // dollar.
  const Case cases[] = {
      {"/home/ana/Aplicativos/pelto-launcher.AppImage", "Exec=/home/ana/Aplicativos/pelto-launcher.AppImage \n"},
      {"/home/ana/Meus Apps/pelto", "Exec=\"/home/ana/Meus Apps/pelto\" \n"},
      {"/opt/100%/pelto", "Exec=/opt/100%%/pelto \n"},
      {"/opt/a$b/pelto", "Exec=\"/opt/a\\\\$b/pelto\" \n"},
  };
  for (const auto& c : cases) {
    const AutostartManager manager({"Pelto Launcher", c.program, {}});
    EXPECT_NE(manager.entry_text().find(c.exec), std::string::npos) << manager.entry_text();
  }
}

}  // namespace
