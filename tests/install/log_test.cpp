/*
 * Checks the launcher log, a text file under the data root that gets a UTC timestamp and a text
 * from each successful write call. Writing reports nothing back, so the tests judge it by reading
 * files afterwards. They also cover concurrent writers and places where the log can't or mustn't
 * be written.
 */
#include "install/log.h"

#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

namespace {

using install::layout::Suite;

using testing_support::lines_of;

TEST(LauncherLog, CreatesTheFolderAndWritesTimeSpaceText) {
  testing_support::TempDir dir;
  const Suite suite{dir.path() / "root"};
  install::log::write(suite, "start pelto-sarn ok (pid 42)");
  // A newline in the text is kept and only the first part is stamped, so two calls give three
  // lines.
  install::log::write(suite, "duas\nlinhas");

  const auto text = util::read_file(suite.root / "logs/launcher.log").value();
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u);
  // Fractional seconds may be absent or have 3, 6 or 9 digits, but the offset must be +00:00.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "start pelto-sarn ok (pid 42)");
  EXPECT_EQ(lines[1].substr(lines[1].find(' ') + 1), "duas");
  EXPECT_EQ(lines[2], "linhas");
  EXPECT_TRUE(text.ends_with('\n'));
}

TEST(LauncherLog, AnUnwritableDataRootIsSilentlyIgnored) {
  testing_support::TempDir dir;
  // A regular file as the parent makes it impossible to create the root folder.
  util::write_file(dir.path() / "file", "x").value();
  install::log::write(Suite{dir.path() / "file" / "root"}, "nada");  // must not throw or crash
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "file" / "root"));
}

TEST(LauncherLog, LinesFromManyThreadsNeverInterleave) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The suite is captured by reference and outlives the threads because they are joined below; t
    // is copied because the loop changes it.
    threads.emplace_back([&suite, t] {
      const std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        install::log::write(suite, body);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto lines = lines_of(util::read_file(suite.launcher_log()).value());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // One captured letter plus 199 repeats matches a 200-character body from a single thread, so a
  // line mixing two threads fails.
  const std::regex whole(R"(^\S+\+00:00 ([a-h])\1{199}$)");
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
}

TEST(LauncherLog, AFifoOrALinkInTheLogsPlaceTakesNoLine) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  std::filesystem::create_directories(suite.logs_dir());
  EXPECT_TRUE(testing_support::returns_despite_fifo(suite.launcher_log(), [&] { install::log::write(suite, "x"); }));

  // The log path must be free first, as create_symlink fails on an existing name.
  std::filesystem::remove(suite.launcher_log());
  util::write_file(dir.path() / "victim", "").value();
  std::filesystem::create_symlink(dir.path() / "victim", suite.launcher_log());
  install::log::write(suite, "through the link");
  EXPECT_EQ(util::read_file(dir.path() / "victim").value(), "");
}

}  // namespace
