/*
 * Builds small archives on the spot, unpacks them, and checks what lands on disk and which error
 * comes back. Each test describes its entries as TarEntry values; they are written to a gzip tar
 * in a temporary folder, and extract_tar_gz unpacks that into a destination the test then
 * inspects. Accepted archives are checked for content, mode, time and link text, refused ones for
 * the exact error and for the absence of whatever follows the refused entry. The remaining tests
 * make extraction fail from the outside, with threads that cannot start, a full disk or a damaged
 * archive.
 */
#include "install/download.h"

#include "support/archives.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <fmt/format.h>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace fs = std::filesystem;
using install::InstallError;
using testing::Eq;
using testing::StartsWith;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsKind;
using testing_support::IsOk;
using testing_support::TarEntry;
using T = TarEntry;

using testing_support::mode_of;

// The archive and the destination are neighbours in one temporary folder, so an entry that climbs
// one level out of dest lands where outside_files() can see it. The fixture does not create dest_;
// the extraction does, unless a test makes it beforehand.
class ExtractTarGz : public testing::Test {
 protected:
  // Overwrites the archive on each call, so one test can unpack several archives in a row; the
  // extraction empties dest_ first, which keeps one round from leaking into the next.
  install::Result<void> extract(const std::vector<TarEntry>& entries) {
    testing_support::write_tar_gz(archive_, entries);
    return install::download::extract_tar_gz(archive_, dest_);
  }

  // Extracts `entries` between a file before them and one after: the extraction must stop at
  // the refusal of the entry named `refused`, before the file after.
  void expect_refused_between(const std::vector<TarEntry>& entries, const std::string& refused, const char* what) {
    // The first file gives callers something to look for as proof that extraction had begun, and
    // the last one would appear only if it carried on past the refusal.
    std::vector<TarEntry> all{T::file("before.txt", "written")};
    all.insert(all.end(), entries.begin(), entries.end());
    all.push_back(T::file("after.txt", "never"));
    const auto result = extract(all);
    // Compares the whole error, so the name has to be the one stored in the archive: "a/../x" must
    // be reported like that and not as a cleaned-up "x".
    EXPECT_THAT(result, FailsWith(InstallError::step("extract", "entrada de tar recusada: " + refused))) << what;
    EXPECT_FALSE(fs::exists(dest_ / "after.txt")) << what;
  }

  // Everything below the temporary folder but the archive and the destination.
  std::vector<std::string> outside_files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      const fs::path relative = entry.path().lexically_relative(dir_.path());
      // Only the first path component is compared with "dest", so "dest/a/b" is skipped as a
      // whole, while a stray "x" or "destination" beside it is reported. Symbolic links to folders
      // are listed but not entered, which is the iterator's default.
      if (relative != "pkg.tar.gz" && *relative.begin() != "dest") {
        out.push_back(relative.string());
      }
    }
    return out;
  }

  // Must stay above the two paths: members are initialised in declaration order, and both of them
  // call dir_.path().
  testing_support::TempDir dir_;
  fs::path archive_ = dir_.path() / "pkg.tar.gz";
  fs::path dest_ = dir_.path() / "dest";
};

// Besides plain entries, this covers names that need tidying: "a/./b" must land at a/b and
// "./pkg//c" at pkg/c. Folders such as pkg/bin have no entry of their own and must be made on the
// way.
TEST_F(ExtractTarGz, UnpacksFilesFoldersLinksModesAndTimes) {
  const auto result = extract({
      T::folder("./", 0755),
      T::folder("pkg/", 0750),
      T::file("pkg/bin/run", "#!/bin/sh\necho hi\n", 0755),
      T::file("pkg/data.txt", "data", 0640),
      T::file("pkg/a/./b", "b", 0644),
      T::file("./pkg//c", "c", 0644),
      T::symlink("pkg/link", "data.txt"),
      T::symlink("pkg/bin/up", "../data.txt"),
      T::hardlink("pkg/hard", "pkg/data.txt"),
      T::file("pkg/ação/olá.txt", "oi", 0644),
      T::file("pkg/" + std::string(150, 'n') + "/" + std::string(120, 'f'), "long", 0644),
  });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(util::read_file(dest_ / "pkg/bin/run").value(), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(dest_ / "pkg/bin/run"), 0755);
  EXPECT_EQ(mode_of(dest_ / "pkg/data.txt"), 0640);
  // The folder is listed before its contents, so its mode must still be 0750 after files have been
  // written into it.
  EXPECT_EQ(mode_of(dest_ / "pkg"), 0750);
  EXPECT_EQ(util::read_file(dest_ / "pkg/a/b").value(), "b");
  EXPECT_EQ(util::read_file(dest_ / "pkg/c").value(), "c");
  EXPECT_EQ(fs::read_symlink(dest_ / "pkg/link"), "data.txt");
  // Reads through the link: "../data.txt" seen from pkg/bin is pkg/data.txt, so the climb stays
  // inside the destination and is allowed.
  EXPECT_EQ(util::read_file(dest_ / "pkg/bin/up").value(), "data");
  // Same device and inode, which a copy with equal content would not give.
  EXPECT_TRUE(fs::equivalent(dest_ / "pkg/hard", dest_ / "pkg/data.txt"));
  EXPECT_EQ(util::read_file(dest_ / "pkg/ação/olá.txt").value(), "oi");
  // The stored name has 4 + 150 + 1 + 120 = 275 bytes. The plain tar name field holds 100, and the
  // last component alone is longer than that, so the archive has to carry the name in an extended
  // form that the reader must understand.
  EXPECT_EQ(util::read_file(dest_ / "pkg" / std::string(150, 'n') / std::string(120, 'f')).value(), "long");
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "pkg/data.txt").c_str(), &st), 0);
  // A fixed moment in the past: a file that kept the time of its writing would show the current
  // time instead.
  EXPECT_EQ(st.st_mtime, 1700000000);
}

// Only the lowest nine permission bits survive: 04755 and 02755 both become 0755, while 01777 and
// 07777 become 0777. Getting exactly 0777 also means that a process umask such as 022, which would
// leave 0755, has not cut the mode down.
TEST_F(ExtractTarGz, DropsSetUserSetGroupAndStickyBits) {
  const auto result = extract({
      T::file("suid", "x", 04755),
      T::file("sgid", "x", 02755),
      T::folder("shared/", 01777),
      T::file("all", "x", 07777),
  });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(mode_of(dest_ / "suid"), 0755);
  EXPECT_EQ(mode_of(dest_ / "sgid"), 0755);
  EXPECT_EQ(mode_of(dest_ / "shared"), 0777);
  EXPECT_EQ(mode_of(dest_ / "all"), 0777);
}

TEST_F(ExtractTarGz, EmptiesAnExistingDestinationFirst) {
  fs::create_directories(dest_ / "old");
  util::write_file(dest_ / "old" / "stale.txt", "stale").value();
  util::write_file(dest_ / "keep.txt", "old content").value();
  // keep.txt exists in both the old folder and the archive, so it must carry the new text, while
  // the old folder, which the archive does not mention, must be gone.
  ASSERT_TRUE(extract({T::file("keep.txt", "new content")}).has_value());
  EXPECT_FALSE(fs::exists(dest_ / "old"));
  EXPECT_EQ(util::read_file(dest_ / "keep.txt").value(), "new content");
}

TEST_F(ExtractTarGz, RefusesEntriesThatWouldLeaveTheDestination) {
  // An absolute path inside the temporary folder, so that if the entry were written after all,
  // outside_files() would find it.
  const std::string absolute = (dir_.path() / "abs.txt").string();
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string refused;  // the stored name in the error
  };
  // Names are judged by their text: "a/../x" is refused although it would resolve inside. Link
  // targets are counted from the link's own folder: at a/b/evil, "../../../outside" climbs three
  // levels from a depth of two and ends above the destination, and "sub/../.." at the top goes
  // down one and up two. The entries that pass through "l" are refused even though it points to a
  // folder inside the destination.
  const std::vector<Case> cases = {
      {"parent folder", {T::file("../x", "x")}, "../x"},
      {"parent folder deeper", {T::file("a/../../x", "x")}, "a/../../x"},
      {"parent folder inside", {T::file("a/../x", "x")}, "a/../x"},
      {"absolute name", {T::file(absolute, "x")}, absolute},
      {"root name", {T::file("/etc/x", "x")}, "/etc/x"},
      {"backslash", {T::file("a\\..\\..\\x", "x")}, "a\\..\\..\\x"},
      {"backslash in a name", {T::file("dir/we\\ird", "x")}, "dir/we\\ird"},
      {"symlink up and out", {T::symlink("evil", "../outside")}, "evil"},
      {"symlink deep and out", {T::symlink("a/b/evil", "../../../outside")}, "a/b/evil"},
      {"symlink absolute", {T::symlink("evil", dir_.path().string())}, "evil"},
      {"symlink to root", {T::symlink("evil", "/")}, "evil"},
      {"symlink climbing after a name", {T::symlink("evil", "sub/../..")}, "evil"},
      {"symlink empty", {T::symlink("evil", "")}, "evil"},
      {"hard link up and out", {T::hardlink("h", "../pkg.tar.gz")}, "h"},
      {"hard link absolute", {T::hardlink("h", "/etc/passwd")}, "h"},
      {"file through a link", {T::folder("sub/"), T::symlink("l", "sub"), T::file("l/x", "x")}, "l/x"},
      {"folder over a link", {T::folder("sub/"), T::symlink("l", "sub"), T::folder("l/")}, "l/"},
      {"hard link through a link", {T::file("sub/f", "f"), T::symlink("l", "sub"), T::hardlink("h", "l/f")}, "h"},
  };
  for (const auto& c : cases) {
    expect_refused_between(c.entries, c.refused, c.what);
    // value_or turns a missing file into an ordinary failed comparison labelled with the case.
    EXPECT_EQ(util::read_file(dest_ / "before.txt").value_or(""), "written") << c.what;
    EXPECT_THAT(outside_files(), testing::IsEmpty()) << c.what;
  }
}

TEST_F(ExtractTarGz, HardLinksOnlyReachRegularFiles) {
  // A hard link to a symbolic link is a second symbolic link with the same text at another
  // depth: "../../../victim" is inside from a/b/c, outside from the top.
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"hard link to a symbolic link one level up",
       {T::folder("a/b/c/"), T::symlink("a/b/c/s", "../../../victim"), T::hardlink(".pelto-process.json", "a/b/c/s")},
       ".pelto-process.json"},
      {"hard link to a symbolic link at the same depth",
       {T::file("data", "x"), T::symlink("s", "data"), T::hardlink("h", "s")},
       "h"},
      {"hard link to a folder", {T::folder("d/"), T::hardlink("h", "d")}, "h"},
      {"hard link to nothing", {T::hardlink("h", "not-there")}, "h"},
  };
  for (const auto& c : cases) {
    expect_refused_between(c.entries, c.refused, c.what);
    // Asks for the status of the name itself. Plain exists() follows links, so a symbolic link
    // whose target is missing would look as if nothing had been made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / c.refused))) << c.what;
  }

  // Hard links to regular files, also through another hard link, still unpack.
  const auto result = extract({T::file("f", "content", 0640), T::hardlink("h1", "f"), T::hardlink("sub/h2", "h1")});
  ASSERT_THAT(result, IsOk());
  // h1 is a second name of f and not a link to it, so h2 is tied to the same inode. The folder sub
  // has no entry and is made for the link.
  EXPECT_TRUE(fs::equivalent(dest_ / "f", dest_ / "sub/h2"));
  EXPECT_EQ(util::read_file(dest_ / "sub/h2").value(), "content");
}

TEST_F(ExtractTarGz, RefusesPipesAndDeviceNodes) {
  // A FIFO named .env would hang every reader of the app's settings; device nodes made by
  // root would open the machine's disks and terminals to the app.
  struct Case {
    const char* what;
    TarEntry entry;
  };
  const Case cases[] = {
      {"FIFO", T::special(".env", T::Type::kFifo)},
      {"character device", T::special("null", T::Type::kCharDevice, makedev(1, 3))},
      {"block device", T::special("disk", T::Type::kBlockDevice, makedev(7, 0))},
  };
  for (const auto& c : cases) {
    const auto result = extract({T::file("before.txt", "written"), c.entry, T::file("after.txt", "never")});
    EXPECT_THAT(result, FailsWith(InstallError::step("extract", "entrada de tar recusada: " + c.entry.name))) << c.what;
    // Looks only at the status, because opening a FIFO that has no writer would block the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / c.entry.name))) << c.what;
    EXPECT_FALSE(fs::exists(dest_ / "after.txt")) << c.what;
  }
}

// The limit is the destination itself: "../.." from a/b climbs two levels from a depth of two and
// is still inside. "./../../b" from a/b/c goes up to a and down to a/b. A target does not have to
// exist, since "dangling" is kept as text.
TEST_F(ExtractTarGz, LinksThatStayInsideAreKept) {
  const auto result = extract({
      T::folder("a/b/c/"),
      T::symlink("a/b/up", "../.."),
      T::symlink("a/b/c/sib", "./../../b"),
      T::symlink("top", "a/b/c"),
      T::symlink("dangling", "not/yet/there"),
  });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(fs::read_symlink(dest_ / "a/b/up"), "../..");
  EXPECT_EQ(fs::read_symlink(dest_ / "top"), "a/b/c");
  EXPECT_EQ(fs::read_symlink(dest_ / "dangling"), "not/yet/there");
}

// a and b share one inode after the hard link, so writing the new b in place would also change a.
// In the same way, opening "link" for writing would overwrite target. Both old names have to be
// removed before the new file is made.
TEST_F(ExtractTarGz, ALaterEntryReplacesAnEarlierOneWithoutWritingThroughIt) {
  const auto result = extract({
      T::file("a", "first a", 0644),
      T::hardlink("b", "a"),
      T::file("b", "new b", 0600),
      T::file("target", "target content"),
      T::symlink("link", "target"),
      T::file("link", "a plain file now", 0755),
      T::file("twice", "one"),
      T::file("twice", "two"),
  });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(util::read_file(dest_ / "a").value(), "first a");
  EXPECT_EQ(util::read_file(dest_ / "b").value(), "new b");
  EXPECT_EQ(mode_of(dest_ / "b"), 0600);
  EXPECT_EQ(util::read_file(dest_ / "target").value(), "target content");
  EXPECT_FALSE(fs::is_symlink(dest_ / "link"));
  EXPECT_EQ(util::read_file(dest_ / "link").value(), "a plain file now");
  EXPECT_EQ(mode_of(dest_ / "link"), 0755);
  EXPECT_EQ(util::read_file(dest_ / "twice").value(), "two");
}

// Makes every thread started without its own attributes ask for a stack no machine has,
// so that starting it fails, for the object's lifetime.
class ThreadsCannotStart {
 public:
  // The default attributes belong to the whole process, so the current ones are saved first for
  // the destructor to restore.
  ThreadsCannotStart() {
    EXPECT_EQ(::pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    // 2^46 bytes is 64 TiB of stack for each thread.
    EXPECT_EQ(::pthread_attr_setstacksize(&huge, std::size_t{1} << 46), 0);
    EXPECT_EQ(::pthread_setattr_default_np(&huge), 0);
    ::pthread_attr_destroy(&huge);
  }
  // A copy would restore and destroy the same saved attributes a second time.
  ThreadsCannotStart(const ThreadsCannotStart&) = delete;
  ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;
  ~ThreadsCannotStart() {
    ::pthread_setattr_default_np(&saved_);
    ::pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_{};
};

TEST_F(ExtractTarGz, AThreadThatCannotStartIsAFileError) {
  // Written before the limit takes hold, so that only the extraction runs under it.
  testing_support::write_tar_gz(archive_, {T::file("a", "a")});
  install::Result<void> result;
  {
    // The inner block ends the limit before the result is checked and before the second
    // extraction, which needs threads again.
    const ThreadsCannotStart no_threads;
    result = install::download::extract_tar_gz(archive_, dest_);
  }
  EXPECT_THAT(result, FailsWith(IsKind<InstallError::Io>()));
  // Threads start again: the same archive unpacks.
  ASSERT_TRUE(install::download::extract_tar_gz(archive_, dest_).has_value());
  EXPECT_EQ(util::read_file(dest_ / "a").value(), "a");
}

// Files are written on several threads; a failure still ends the extraction at the first
// failing entry in archive order, with the entries before it whole and nothing after it.
TEST_F(ExtractTarGz, AFailingFileEndsTheExtractionWhereItFailed) {
  // The 300 small files on each side give the writing threads work both before and after the
  // failing entry, so a thread that runs ahead into b/ or lags behind in a/ would show up in the
  // checks.
  std::vector<TarEntry> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back(T::file(fmt::format("a/f{:03}", i), fmt::format("a{}", i)));
  }
  entries.push_back(T::folder("x/"));
  // The folder x already stands at this name. Unlike a file or a link, it is not replaced, and the
  // attempt ends in the "Is a directory" error expected below.
  entries.push_back(T::file("x", "cannot replace a folder"));
  for (int i = 0; i < 300; ++i) {
    entries.push_back(T::file(fmt::format("b/f{:03}", i), fmt::format("b{}", i)));
  }
  const auto result = extract(entries);
  EXPECT_THAT(result, FailsWithText(Eq("erro de arquivo: Is a directory")));
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(testing_support::read_text(dest_ / fmt::format("a/f{:03}", i)), fmt::format("a{}", i)) << i;
  }
  EXPECT_TRUE(fs::is_directory(dest_ / "x"));
  std::vector<std::string> after;
  // The folder b may or may not have been left behind; only its contents matter. Iterating over a
  // missing folder would throw, hence the check.
  if (fs::exists(dest_ / "b")) {
    for (const auto& entry : fs::recursive_directory_iterator(dest_ / "b")) {
      after.push_back(entry.path().string());
    }
  }
  EXPECT_THAT(after, testing::IsEmpty()) << "entries after the failing one are taken back";
}

TEST_F(ExtractTarGz, AFullDiskKeepsWholeFilesOnlyAndSaysSo) {
  // Only the destination is placed on the small disk; the archive stays outside and takes none of
  // its space.
  const testing_support::SmallDisk disk(dir_.path() / "small", "4m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and the right to mount): " << std::strerror(errno);
  }
  // 40 files of 200 KiB that gzip cannot shrink, then one of 2 MiB written as it is read:
  // about 10 MiB for a 4 MiB disk.
  std::vector<TarEntry> entries;
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    // The index goes in as the second argument and the bytes are kept, so that each surviving file
    // can be compared in full later.
    contents.push_back(testing_support::noise(200 * 1024, i));
    entries.push_back(T::file(fmt::format("f{:02}", i), contents.back()));
  }
  entries.push_back(T::file("big", testing_support::noise(2 << 20, 40)));
  testing_support::write_tar_gz(archive_, entries);
  const fs::path dest = dir_.path() / "small" / "dest";

  const auto result = install::download::extract_tar_gz(archive_, dest);
  EXPECT_THAT(result, FailsWithText(Eq("erro de arquivo: No space left on device")));
  // What is there is the whole of the entries before the failing one.
  int present = 0;
  // Counts the unbroken run from f00 on. At 200 KiB each, at most 20 files fit into 4096 KiB, so
  // the run has to end well before 40.
  while (present < 40 && fs::exists(dest / fmt::format("f{:02}", present))) {
    ++present;
  }
  // Without this, an empty destination would pass the remaining checks.
  EXPECT_GT(present, 0);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dest)) {
    static_cast<void>(entry);
    ++files;
  }
  // Equal counts mean there is nothing outside the run: with f00 to f17 present and a stray f19,
  // this would compare 19 with 18. A partly written file left behind would be counted too.
  EXPECT_EQ(files, static_cast<std::size_t>(present)) << "no file after the first failing one";
  for (int i = 0; i < present; ++i) {
    EXPECT_EQ(util::read_file(dest / fmt::format("f{:02}", i)).value_or(""), contents[i]) << i;
  }
}

TEST_F(ExtractTarGz, UnreadableArchivesAreFileErrors) {
  util::write_file(archive_, "this is not gzip at all").value();
  auto result = install::download::extract_tar_gz(archive_, dest_);
  ASSERT_THAT(result, FailsWith(IsKind<InstallError::Io>()));

  result = install::download::extract_tar_gz(dir_.path() / "missing.tar.gz", dest_);
  EXPECT_THAT(result, FailsWithText(StartsWith("erro de arquivo: ")));

  // A truncated stream fails in the middle of an entry's data.
  testing_support::write_tar_gz(archive_, {T::file("big", std::string(200000, 'x'))});
  const std::string whole = util::read_file(archive_).value();
  // Cuts the compressed bytes, so the gzip header is still valid and the error appears only once
  // reading is under way.
  util::write_file(archive_, whole.substr(0, whole.size() / 2)).value();
  result = install::download::extract_tar_gz(archive_, dest_);
  EXPECT_THAT(result, FailsWith(IsKind<InstallError::Io>()));
}

}  // namespace
