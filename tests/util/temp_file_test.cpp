#include "util/temp_file.h"

#include "support/matchers.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::FailsWith;
using testing_support::mode_of;
using testing_support::names_in;
using testing_support::read_text;

class TempFileTest : public testing::Test {
 protected:
  testing_support::TempDir dir_;
  fs::path final_ = dir_.path() / "settings.json";
  fs::path temp_ = dir_.path() / "settings.json.tmp";
};

TEST_F(TempFileTest, KeepPutsTheWholeFileInPlaceWithTheModeItHadFromTheStart) {
  util::write_file(final_, "old").value();
  auto file = util::TempFile::create(temp_, 0600).value();
  EXPECT_EQ(mode_of(temp_), 0600U) << "before the first byte";
  ASSERT_TRUE(file.write("new ").has_value());
  ASSERT_TRUE(file.write("content").has_value());
  EXPECT_EQ(read_text(final_), "old") << "readers see the old file until the rename";
  ASSERT_TRUE(file.keep(final_).has_value());
  EXPECT_EQ(read_text(final_), "new content");
  EXPECT_EQ(mode_of(final_), 0600U);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"settings.json"});
}

TEST_F(TempFileTest, ATemporaryFileThatIsNotKeptIsRemoved) {
  {
    auto file = util::TempFile::create(temp_, 0600).value();
    ASSERT_TRUE(file.write("secret").has_value());
  }
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // Moved from: one owner removes it, once.
  auto first = util::TempFile::create(temp_).value();
  auto second = std::move(first);
  EXPECT_TRUE(fs::exists(temp_));
  second = util::TempFile::create(dir_.path() / "other.tmp").value();
  EXPECT_FALSE(fs::exists(temp_));
}

// Every failure of replace_file leaves the final name as it was and no temporary file.
TEST_F(TempFileTest, EveryFailureLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    rlim_t size_limit;  // 0: none
  };
  const Case cases[] = {
      {"a write cut short (file size limit, as a full disk)", [] {}, 8},
      {"the rename fails (a folder in the final place)",
       [&] {
         fs::remove(final_);
         fs::create_directories(final_ / "inside");
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(final_);
    util::write_file(final_, "old").value();
    c.arrange();
    const auto before = names_in(dir_.path());
    {
      std::optional<testing_support::FileSizeLimit> limit;
      if (c.size_limit != 0) {
        limit.emplace(c.size_limit);
      }
      EXPECT_FALSE(util::replace_file(final_, std::string(4096, 's'), 0600).has_value());
    }
    EXPECT_EQ(names_in(dir_.path()), before);
    if (fs::is_regular_file(final_)) {
      EXPECT_EQ(read_text(final_), "old");
    }
  }
}

TEST_F(TempFileTest, LinksAreReplacedNeverFollowed) {
  const fs::path victim = dir_.path() / "victim";
  util::write_file(victim, "victim").value();

  // A link where the temporary file goes (or a stale temporary) is removed, not written through.
  fs::create_symlink(victim, temp_);
  ASSERT_TRUE(util::replace_file(final_, "first").has_value());
  EXPECT_EQ(read_text(victim), "victim");
  EXPECT_EQ(read_text(final_), "first");

  // A link in the final place is replaced by the file.
  fs::remove(final_);
  fs::create_symlink(victim, final_);
  ASSERT_TRUE(util::replace_file(final_, "second").has_value());
  EXPECT_FALSE(fs::is_symlink(final_));
  EXPECT_EQ(read_text(final_), "second");
  EXPECT_EQ(read_text(victim), "victim");
}

TEST_F(TempFileTest, AWriterWhoseTemporaryNameWasTakenOverPutsNothingInPlace) {
  util::write_file(final_, "old").value();
  auto mine = util::TempFile::create(temp_).value();
  ASSERT_TRUE(mine.write("mine").has_value());
  {
    // A second writer of the same file removes the first one's temporary to make its own,
    // and has not finished writing it.
    auto theirs = util::TempFile::create(temp_).value();
    ASSERT_TRUE(theirs.write("theirs, unfin").has_value());
    const auto kept = mine.keep(final_);
    EXPECT_THAT(kept, FailsWith(util::make_error_code(util::FileError::kTempTakenOver)));
    EXPECT_EQ(read_text(final_), "old") << "the other writer's unfinished file stays where it is";
    EXPECT_EQ(read_text(temp_), "theirs, unfin");
    ASSERT_TRUE(theirs.write("ished").has_value());
    ASSERT_TRUE(theirs.keep(final_).has_value());
  }
  EXPECT_EQ(read_text(final_), "theirs, unfinished");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"settings.json"});
}

TEST_F(TempFileTest, KeepNewNeverReplacesAnExistingFile) {
  auto first = util::TempFile::create(temp_, 0600).value();
  ASSERT_TRUE(first.write("one").has_value());
  ASSERT_TRUE(first.keep_new(final_).has_value());
  EXPECT_EQ(read_text(final_), "one");
  EXPECT_EQ(mode_of(final_), 0600U);

  auto second = util::TempFile::create(temp_, 0600).value();
  ASSERT_TRUE(second.write("two").has_value());
  const auto kept = second.keep_new(final_);
  EXPECT_THAT(kept, FailsWith(std::errc::file_exists));
  EXPECT_EQ(read_text(final_), "one");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"settings.json", "settings.json.tmp"}))
      << "until the object goes";
  second = util::TempFile::create(dir_.path() / "x.tmp").value();
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"settings.json", "x.tmp"}));
}

}  // namespace
