/*
 * Reads and writes small files in temporary folders and compares the outcome, content or error
 * code, with what is expected. The reading tests cover what may stand in a file's place (a FIFO, a
 * folder, a device, a link) and the size limit, including files whose reported size can't be
 * relied on. The writing test looks at a link's target afterwards, since an error code alone would
 * not show that the target was left as it was.
 */
#include "util/files.h"

#include "support/matchers.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::FailsWith;
using util::FileError;

class ReadFile : public testing::Test {
 protected:
  testing_support::TempDir dir_;
};

TEST_F(ReadFile, AFifoInAFilesPlaceFailsAtOnceInsteadOfWaitingForAWriter) {
  const fs::path fifo = dir_.path() / ".env";
  std::error_code error;
  // Opening a FIFO for reading normally blocks until a writer comes, so the read runs inside a
  // helper and hands its error out through the captured variable.
  ASSERT_TRUE(testing_support::returns_despite_fifo(fifo, [&] { error = util::read_file(fifo).error(); }));
  EXPECT_EQ(error, util::make_error_code(FileError::kNotRegular));
  EXPECT_EQ(error.message(), "não é um arquivo comum");

  // Also behind a link, for a reader that follows links.
  fs::create_symlink(fifo, dir_.path() / "link");
  EXPECT_THAT(util::read_file(dir_.path() / "link"), FailsWith(util::make_error_code(FileError::kNotRegular)));
}

TEST_F(ReadFile, OnlyRegularFilesWithinTheLimitAreRead) {
  // value() throws when the setup write fails, so the test ends here rather than with misleading
  // results in the table.
  util::write_file(dir_.path() / "small", "0123456789").value();
  fs::create_directories(dir_.path() / "folder");
  fs::create_symlink(dir_.path() / "small", dir_.path() / "link");
  struct Case {
    const char* what;
    fs::path path;
    util::ReadOptions options;
    util::Expected<std::string, std::error_code> expected;
  };
  // The limit is inclusive: the file holds ten bytes, so max_bytes 10 gives the content and 9
  // gives kTooLarge. The same link is followed with the default options and refused with
  // kOwnSmallFile.
  const Case cases[] = {
      {"a regular file", dir_.path() / "small", {}, "0123456789"},
      {"exactly at the limit", dir_.path() / "small", {.max_bytes = 10}, "0123456789"},
      {"above the limit",
       dir_.path() / "small",
       {.max_bytes = 9},
       std::unexpected(util::make_error_code(FileError::kTooLarge))},
      {"a folder", dir_.path() / "folder", {}, std::unexpected(util::make_error_code(FileError::kNotRegular))},
      {"a device", "/dev/null", {}, std::unexpected(util::make_error_code(FileError::kNotRegular))},
      {"a link, followed", dir_.path() / "link", {}, "0123456789"},
      {"a link, for the launcher's own files", dir_.path() / "link", util::kOwnSmallFile,
       std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels))},
      {"missing",
       dir_.path() / "missing",
       {},
       std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::read_file(c.path, c.options), c.expected) << c.what;
  }
}

TEST_F(ReadFile, TheLimitHoldsForFilesThatReportNoSize) {
  // Files of /proc report size 0 and still have content.
  const auto whole = util::read_file("/proc/self/maps");
  ASSERT_TRUE(whole.has_value());
  // Makes sure the next read really has to cross its limit of 64 bytes. A check of the reported
  // size alone would see 0 and let the file through, so the bytes must be counted while reading.
  ASSERT_GT(whole->size(), 64U);
  EXPECT_THAT(util::read_file("/proc/self/maps", {.max_bytes = 64}),
              FailsWith(util::make_error_code(FileError::kTooLarge)));
}

TEST(WriteFile, NeverWritesThroughALinkInTheFilesPlace) {
  testing_support::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  util::write_file(victim, "victim").value();
  fs::create_symlink(victim, dir.path() / "marker");
  EXPECT_THAT(util::write_file(dir.path() / "marker", "written"), FailsWith(std::errc::too_many_symbolic_link_levels));
  // The old content proves that the target was neither truncated nor written before the error came
  // back.
  EXPECT_EQ(testing_support::read_text(victim), "victim");
}

}  // namespace
