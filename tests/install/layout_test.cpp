/*
 * Checks the on-disk layout of an install: which names may become folders, where paths lie under
 * the data root, and how a small pointer file selects the current version. Name rules run over
 * tables of inputs, and path helpers are compared as plain strings. Pointer and folder tests write
 * into a temporary directory, then read back what the layout code makes of it. A missing,
 * malformed or dangling pointer must give an empty result or a fallback folder, not an error.
 */
#include "install/layout.h"

#include "support/matchers.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using install::layout::Suite;
using testing::Eq;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsKind;

TEST(ValidAppName, FollowsTheNameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit is pinned from both sides: 60 characters pass, 61 fail. A digit may come
  // first, a hyphen may not.
  const Case cases[] = {
      {"pelto-sarn", true},
      {"9a", true},
      {std::string(60, 'a'), true},
      {"", false},
      {"-pelto", false},
      {"Pelto", false},
      {"PELTO", false},
      {"a_b", false},
      {"pelto.sarn", false},
      {std::string(61, 'a'), false},
      {"a/b", false},
      {"ação", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::valid_app_name(c.name), c.valid) << c.name;
  }
  // The message is compared whole, so rewording it means changing this line too.
  EXPECT_THAT(install::check_app_name("a.b"), FailsWithText(Eq("nome de aplicativo inválido: a.b")));
}

TEST(ValidVersionFolder, KeepsAVersionInsideItsFolder) {
  struct Case {
    std::string version;
    bool valid;
  };
  // Dots are fine inside a version but not at its start, which rules out ".." as well as hidden
  // folders. The limit is 64 characters.
  const Case cases[] = {
      {"1.4.0", true},
      {"2.0.0-beta+build_7", true},
      {std::string(64, '1'), true},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"1/2", false},
      {"1 2", false},
      {std::string(65, '1'), false},
      {"1\\2", false},
      {"ü1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::layout::valid_version_folder(c.version), c.valid) << c.version;
  }
}

TEST(Suite, ComputesPathsUnderTheDataRoot) {
  const Suite suite{"/home/ana/.local/share/pelto"};
  // App names can't hold an underscore, so the first one in the folder name marks where the
  // version starts, even for a version like "2.0.0-beta+build_7".
  EXPECT_EQ(suite.staging_dir("pelto-node", "16.2.0"), "/home/ana/.local/share/pelto/downloads/pelto-node_16.2.0");
  // A dot is invalid in app names, so this sibling folder can't clash with another app's folder.
  EXPECT_EQ(suite.previous_dir("pelto-sarn"), "/home/ana/.local/share/pelto/apps/pelto-sarn.previous");
  EXPECT_EQ(suite.app_env_file("pelto-sarn"), "/home/ana/.local/share/pelto/apps/pelto-sarn/.env");
  EXPECT_EQ(suite.versions_dir("pelto-bravik"), "/home/ana/.local/share/pelto/apps/pelto-bravik/versions");
  EXPECT_EQ(suite.app_log_file("pelto-sarn"), "/home/ana/.local/share/pelto/logs/pelto-sarn.log");
  EXPECT_EQ(suite.runtime_bin_dir("node"), "/home/ana/.local/share/pelto/runtime/node/bin");
}

TEST(Pointers, ReadTrimmedValidValuesOnly) {
  testing_support::TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // Trimming touches only the ends: "  2.0.1  " gives "2.0.1", while the inner space in "1 2"
  // still fails.
  const Case cases[] = {
      {"1.4.0\n", "1.4.0"},  {"  2.0.1  ", "2.0.1"}, {"a/b", std::nullopt},
      {".1", std::nullopt},  {"", std::nullopt},     {std::string(65, '1'), std::nullopt},
      {"1 2", std::nullopt}, {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    util::write_file(dir.path() / "current", c.content).value();
    EXPECT_EQ(install::layout::read_pointer(dir.path(), "current"), c.expected) << c.content;
  }
  EXPECT_EQ(install::layout::read_pointer(dir.path(), "previous"), std::nullopt);
}

TEST(Pointers, WriteReplacesTheWholeFileWithoutTemporaryLeft) {
  testing_support::TempDir dir;
  // The old value is longer on purpose: overwriting in place without truncating would leave
  // "2.0.1der and longer value".
  util::write_file(dir.path() / "current", "an older and longer value").value();
  ASSERT_TRUE(install::layout::write_pointer(dir.path(), "current", "2.0.1").has_value());
  EXPECT_EQ(util::read_file(dir.path() / "current").value(), "2.0.1");
  EXPECT_FALSE(fs::exists(dir.path() / "current.tmp"));
  EXPECT_FALSE(install::layout::write_pointer(dir.path() / "missing", "current", "1").has_value());
}

TEST(Suite, CurrentVersionDirFallsBackToTheAppFolder) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  const auto app = suite.app_dir("pelto-bravik");
  fs::create_directories(suite.versions_dir("pelto-bravik") / "1.2.0");
  EXPECT_EQ(suite.current_version_dir("pelto-bravik"), app);  // no pointer
  install::layout::write_pointer(app, "current", "1.3.0").value();
  EXPECT_EQ(suite.current_version_dir("pelto-bravik"), app);  // folder missing
  // From the versions folder this leads up to the existing apps folder, so checking only that the
  // target is a directory would accept it.
  install::layout::write_pointer(app, "current", "../..").value();
  EXPECT_EQ(suite.current_version_dir("pelto-bravik"), app);  // invalid value
  install::layout::write_pointer(app, "current", "1.2.0").value();
  EXPECT_EQ(suite.current_version_dir("pelto-bravik"), app / "versions/1.2.0");
}

TEST(Suite, EnsureCreatesTheFoldersInOrderAndStopsAtTheFirstFailure) {
  testing_support::TempDir dir;
  // Neither the root nor its parents a and b exist yet, so ensure has to create the whole chain.
  const Suite fresh{dir.path() / "a/b/root"};
  ASSERT_TRUE(fresh.ensure().has_value());
  for (const char* name : {"apps", "backups", "downloads", "logs"}) {
    EXPECT_TRUE(fs::is_directory(fresh.root / name)) << name;
  }
  EXPECT_TRUE(fresh.ensure().has_value());

  const Suite blocked{dir.path() / "blocked"};
  fs::create_directories(blocked.root);
  // A regular file occupies the second folder's name. The apps folder made before it stays, with
  // no rollback, and the two after it are not attempted.
  util::write_file(blocked.root / "backups", "").value();
  const auto result = blocked.ensure();
  EXPECT_THAT(result, FailsWith(IsKind<install::InstallError::Io>()));
  EXPECT_TRUE(fs::is_directory(blocked.root / "apps"));
  EXPECT_FALSE(fs::exists(blocked.root / "downloads"));
  EXPECT_FALSE(fs::exists(blocked.root / "logs"));
}

TEST(Pointers, AFifoInThePointersPlaceReadsAsAbsent) {
  testing_support::TempDir dir;
  // Opening a FIFO to read normally blocks until a writer appears, so a plain open here could hang
  // the caller.
  EXPECT_TRUE(testing_support::returns_despite_fifo(
      dir.path() / "current", [&] { EXPECT_EQ(install::layout::read_pointer(dir.path(), "current"), std::nullopt); }));
}

}  // namespace
