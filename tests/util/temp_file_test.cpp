/*
 * Checks util::TempFile and util::replace_file on the machine's own file system: how a file
 * written under a temporary name reaches its final one, and what stays in the folder when that
 * fails. Tests of keep_new run over a table of feature sets, which switches off exclusive renames
 * and hard links to drive the remaining ways of placing a file. Some install a hook that runs just
 * before placing and change the folder there; others fork a child to hide /proc or to be killed
 * halfway. Results are read back from the folder as contents, modes, inode numbers and the set of
 * names left.
 */
#include "util/temp_file.h"

#include "support/matchers.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/temp_file_detail.h"
#include "util/text.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::FailsWith;
using testing_support::mode_of;
using testing_support::names_in;
using testing_support::read_text;

// keep_new on file systems that offer fewer ways of moving a file without replacing: each
// refused way is answered as a file system without it answers, so the next way runs here.
struct FileSystem {
  const char* what;
  std::optional<util::detail::FileSystemFeatures> features;  // none: the program's own call
};
// The loops print `what` through SCOPED_TRACE, so a failure names its row. Tests that need the
// hook cannot use the member call; they turn the first row's empty features into a default
// FileSystemFeatures.
const FileSystem kFileSystems[] = {
    {"every way this file system has", std::nullopt},
    {"no exclusive rename (FUSE)",
     util::detail::FileSystemFeatures{.exclusive_rename = false, .hard_links = true, .before_placing = {}}},
    {"no hard links (FAT and exFAT in the kernel)",
     util::detail::FileSystemFeatures{.exclusive_rename = true, .hard_links = false, .before_placing = {}}},
    {"neither (FAT and exFAT through FUSE)",
     util::detail::FileSystemFeatures{.exclusive_rename = false, .hard_links = false, .before_placing = {}}},
};

// Takes `file` by reference, so after a refusal the caller still owns it and can try another name.
// The result is passed on unchanged, whichever of the two calls ran.
util::Expected<void, std::error_code> keep_new_on(const FileSystem& system, util::TempFile& file,
                                                  const fs::path& final_path) {
  return system.features ? util::detail::keep_new(file, final_path, *system.features) : file.keep_new(final_path);
}

// Tells a move from a copy: a rename or a hard link keeps the inode number, while a copy made
// beside the still open file gets another. lstat looks at the name itself, so a symbolic link
// would report its own inode and not its target's.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

class TempFileTest : public testing::Test {
 protected:
  // Must stay the first member: `final_` and `temp_` are initialised from its path, and members
  // are built in the order of their declaration.
  testing_support::TempDir dir_;
  fs::path final_ = dir_.path() / "settings.json";
  fs::path temp_ = dir_.path() / "settings.json.tmp";

  // Empties the folder, for the next case of a loop.
  void empty_folder() const {
    // Removes the folder itself with all in it, then makes it again under the same path, so
    // `final_` and `temp_` stay valid. Loops call it before they create a TempFile, when the one
    // of the previous round is already destroyed.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
  }

  // A new temporary file at `temp_` (mode 0600) that holds `content`.
  util::TempFile temp_holding(std::string_view content) const {
    auto file = util::TempFile::create(temp_, 0600).value();
    // EXPECT and not ASSERT, as ASSERT returns without a value and so compiles only in functions
    // that return void.
    EXPECT_TRUE(file.write(content).has_value());
    return file;
  }
};

TEST_F(TempFileTest, KeepPutsTheWholeFileInPlaceWithTheModeItHadFromTheStart) {
  util::write_file(final_, "old").value();
  auto file = util::TempFile::create(temp_, 0600).value();
  // The mode is looked at while the file is still empty: set only after writing, it would leave
  // the content open to others for a moment.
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
  { auto file = temp_holding("secret"); }
  // The block above has ended, so the destructor has already run and the folder must be empty.
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // Moved from: one owner removes it, once.
  auto first = util::TempFile::create(temp_).value();
  auto second = std::move(first);
  EXPECT_TRUE(fs::exists(temp_));
  // Assigning over `second` makes it give up the file it held, so settings.json.tmp goes at this
  // moment and not at the end of the test. The check before it shows that moving the object alone
  // removes nothing.
  second = util::TempFile::create(dir_.path() / "other.tmp").value();
  EXPECT_FALSE(fs::exists(temp_));
}

// Every failure of replace_file leaves the final name as it was and no temporary file.
TEST_F(TempFileTest, EveryFailureLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // With 8, the 4096 bytes that replace_file is given below cannot all be written.
    rlim_t size_limit;  // 0: none
  };
  const Case cases[] = {
      {"a write cut short (file size limit, as a full disk)", [] {}, 8},
      {"the rename fails (a folder in the final place)",
       [&] {
         // A rename cannot put a plain file over a folder, so this failure comes after the content
         // was written in full, unlike the case before.
         fs::remove(final_);
         fs::create_directories(final_ / "inside");
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all and not remove, as the final name may be a folder with something inside.
    fs::remove_all(final_);
    util::write_file(final_, "old").value();
    c.arrange();
    // Taken after arrange(), so the comparison covers what the case itself put there and shows any
    // temporary file left over.
    const auto before = names_in(dir_.path());
    {
      // The limit counts for the whole process, so the object lives only in this block and is gone
      // before the checks. It is optional because a case with 0 must not set a limit at all.
      std::optional<testing_support::FileSizeLimit> limit;
      if (c.size_limit != 0) {
        limit.emplace(c.size_limit);
      }
      EXPECT_FALSE(util::replace_file(final_, std::string(4096, 's'), 0600).has_value());
    }
    EXPECT_EQ(names_in(dir_.path()), before);
    // In the rename case the final name is a folder and has no text to compare; there the
    // unchanged set of names is the check.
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
  // Both paths lead to the victim if a link is followed: the content would land in it, and its
  // text would no longer be "victim".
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
  // Declared outside the block, so this object is still alive, its name lost, while the second
  // writer works and finishes.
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
    // The failed keep must not have disturbed the second writer: its descriptor still writes to
    // the same file, and "theirs, unfin" plus "ished" gives the text expected at the end.
    ASSERT_TRUE(theirs.write("ished").has_value());
    ASSERT_TRUE(theirs.keep(final_).has_value());
  }
  EXPECT_EQ(read_text(final_), "theirs, unfinished");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"settings.json"});
}

TEST_F(TempFileTest, KeepNewNeverReplacesAnExistingFile) {
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.what);
    empty_folder();
    auto first = temp_holding("one");
    ASSERT_TRUE(keep_new_on(system, first, final_).has_value());
    EXPECT_EQ(read_text(final_), "one");
    EXPECT_EQ(mode_of(final_), 0600U);

    auto second = temp_holding("two");
    const auto kept = keep_new_on(system, second, final_);
    EXPECT_THAT(kept, FailsWith(std::errc::file_exists));
    EXPECT_EQ(read_text(final_), "one");
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"settings.json", "settings.json.tmp"}))
        << "until the object goes";
    // Replacing the object destroys its claim on settings.json.tmp, which goes, while the new
    // x.tmp appears. A refused keep_new thus leaves the clean-up to the object's owner.
    second = util::TempFile::create(dir_.path() / "x.tmp").value();
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"settings.json", "x.tmp"}));
  }
}

// A file whose temporary name still holds it is moved, never copied: a disk with room for one
// copy takes it, and a kill at any instant leaves nothing partial under the final name.
TEST_F(TempFileTest, KeepNewMovesTheFileItselfWhileItsTemporaryNameHoldsIt) {
  const std::string content = testing_support::noise(3 << 20, 1);
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.what);
    empty_folder();
    auto file = temp_holding(content);
    // Read before the move, since afterwards the temporary name is gone.
    const ino_t written = inode_of(temp_);
    ASSERT_TRUE(keep_new_on(system, file, final_).has_value());
    EXPECT_EQ(inode_of(final_), written) << "the file written, not a copy of it";
    // Compared inside EXPECT_TRUE, so a failure does not print 3 MiB of noise twice.
    EXPECT_TRUE(read_text(final_) == content);
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"settings.json"});
  }
}

TEST_F(TempFileTest, CreateNewNeverTakesANameInUse) {
  const fs::path victim = dir_.path() / "victim";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // Only the last case leaves `temp_`, for a path whose parent folder is missing.
    fs::path path;
    std::error_code expected;  // empty: created
  };
  const Case cases[] = {
      {"a free name is taken", [] {}, temp_, {}},
      {"a file there stays as it is", [&] { util::write_file(temp_, "user's").value(); }, temp_,
       std::make_error_code(std::errc::file_exists)},
      {"a dangling link there is not followed", [&] { fs::create_symlink(victim, temp_); }, temp_,
       std::make_error_code(std::errc::file_exists)},
      {"a folder that does not exist", [] {}, dir_.path() / "missing" / "x.tmp",
       std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    empty_folder();
    c.arrange();
    const auto before = names_in(dir_.path());
    {
      // Lives in a block of its own, so for the case that succeeds the destructor has removed the
      // file before the folder is checked for being empty.
      auto file = util::TempFile::create_new(c.path, 0600);
      if (c.expected) {
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error(), c.expected);
        EXPECT_EQ(names_in(dir_.path()), before);
        // Creating through the dangling link would have made its target, so a victim that exists
        // means the link was followed.
        EXPECT_FALSE(fs::exists(victim));
        // True only for the case that put a user's file there: is_regular_file follows links, and
        // the dangling one leads nowhere.
        if (fs::is_regular_file(temp_)) {
          EXPECT_EQ(read_text(temp_), "user's");
        }
        continue;
      }
      ASSERT_TRUE(file.has_value()) << file.error().message();
      EXPECT_EQ(mode_of(c.path), 0600U);
    }
    EXPECT_TRUE(names_in(dir_.path()).empty()) << "removed when not kept";
  }
}

TEST_F(TempFileTest, CreateUniqueMakesANewNameWithExactlyTheModeAsked) {
  struct Case {
    const char* what;
    fs::path dir;
    mode_t mode;
    std::error_code expected;  // empty: created
  };
  const Case cases[] = {
      {"a program's mode, which the umask would narrow", dir_.path(), 0755, {}},
      {"a private file", dir_.path(), 0600, {}},
      {"a folder that does not exist", dir_.path() / "missing", 0600,
       std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  // Under this umask a plain open with 0755 would give 0700, so the first case passes only if the
  // mode is set apart from creation. The 0600 of the others loses nothing to it.
  const mode_t umask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = util::TempFile::create_unique(c.dir, ".stem-", c.mode);
    if (c.expected) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // Made while `first` still holds its name, so the two must come out different in the same
    // folder with the same stem.
    auto second = util::TempFile::create_unique(c.dir, ".stem-", c.mode).value();
    for (const util::TempFile* file : {&*first, &second}) {
      const std::string name = file->path().filename().string();
      EXPECT_EQ(file->path().parent_path(), c.dir);
      // 14 is the 6 characters of ".stem-" and 8 hexadecimal digits, which the check of substr(6)
      // below looks at.
      ASSERT_EQ(name.size(), 14U) << name;
      EXPECT_TRUE(name.starts_with(".stem-")) << name;
      EXPECT_TRUE(std::ranges::all_of(name.substr(6), [](char h) { return std::isxdigit(h) != 0; })) << name;
      EXPECT_EQ(mode_of(file->path()), c.mode);
    }
    EXPECT_NE(first->path(), second.path());
  }
  ::umask(umask);
  EXPECT_TRUE(names_in(dir_.path()).empty()) << "removed when not kept";
}

// keep_new puts in place the file this object wrote, whatever happened to its temporary name:
// before keep_new, or in the instant between its look at that name and the move (or the link).
TEST_F(TempFileTest, KeepNewPlacesTheFileWrittenThroughItsDescriptor) {
  const fs::path victim = dir_.path() / "victim";
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    // The names expected in the folder afterwards. settings.json.tmp is among them only where the
    // case put something of its own there.
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"the temporary name untouched", [] {}, {"settings.json", "victim"}},
      {"the temporary name removed (copied through the descriptor)",
       [&] { fs::remove(temp_); },
       {"settings.json", "victim"}},
      {"a link to another file put at the temporary name",
       [&] {
         fs::remove(temp_);
         fs::create_symlink(victim, temp_);
       },
       {"settings.json", "settings.json.tmp", "victim"}},
      {"another file put at the temporary name",
       [&] {
         fs::remove(temp_);
         util::write_file(temp_, "theirs").value();
       },
       {"settings.json", "settings.json.tmp", "victim"}},
  };
  for (const FileSystem& system : kFileSystems) {
    for (const Case& c : cases) {
      // Runs 4 file systems, 4 cases and 2 moments, 32 rounds in all. The result must be the same
      // for both moments, so one `left` serves them.
      for (const bool at_the_move : {false, true}) {
        SCOPED_TRACE(
            fmt::format("{}; {}, {}", system.what, c.what, at_the_move ? "just before the move" : "before keep_new"));
        empty_folder();
        util::write_file(victim, "victim").value();
        auto file = temp_holding("mine");
        auto features = system.features.value_or(util::detail::FileSystemFeatures{});
        // Lets the case act once in a round: keep_new may reach the hook again when it tries
        // another way, and a second change would blur what is being tested.
        bool done = false;
        const auto meanwhile = [&] {
          if (!std::exchange(done, true)) {
            c.meanwhile();
          }
        };
        if (at_the_move) {
          features.before_placing = meanwhile;
        } else {
          meanwhile();
        }
        const auto kept = util::detail::keep_new(file, final_, features);
        ASSERT_TRUE(kept.has_value()) << kept.error().message();
        // Without this, a hook that was never called would let the round pass as if the name had
        // been untouched.
        EXPECT_TRUE(done);
        EXPECT_FALSE(fs::is_symlink(final_));
        EXPECT_EQ(read_text(final_), "mine");
        EXPECT_EQ(mode_of(final_), 0600U);
        EXPECT_EQ(read_text(victim), "victim");
        EXPECT_EQ(names_in(dir_.path()), c.left)
            << "what is at the temporary name is not ours to remove, and no copy is left";
        // The link has to be asked for first: fs::exists follows links, so a link to the victim
        // would land in the other branch and be compared with "theirs".
        if (fs::is_symlink(temp_)) {
          EXPECT_EQ(fs::read_symlink(temp_), victim);
        } else if (fs::exists(temp_)) {
          EXPECT_EQ(read_text(temp_), "theirs");
        }
      }
    }
  }
}

// Without /proc (a container or a chroot that did not mount it) the descriptor cannot be
// linked: the file is moved by name, never copied, and a file without a name is still copied.
TEST_F(TempFileTest, KeepNewWorksWithoutProc) {
  for (const FileSystem& system : kFileSystems) {
    for (const bool removed : {false, true}) {
      SCOPED_TRACE(fmt::format("{}; {}", system.what, removed ? "the temporary name removed" : "a plain file"));
      empty_folder();
      auto file = temp_holding("mine");
      const ino_t written = inode_of(temp_);
      if (removed) {
        fs::remove(temp_);
      }
      // The mounts are changed in a child, so this program keeps its own /proc. The child leaves
      // through _exit, which runs no destructors: its copies of `file` and `dir_` must not remove
      // what the parent still checks.
      const pid_t child = ::fork();
      if (child == 0) {
        // A mount namespace of its own, where a tmpfs hides /proc.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
          ::_exit(77);
        }
        // The whole tree is made private first; otherwise the tmpfs over /proc could spread to the
        // namespace the child came from. Exit code 77 means that this could not be arranged, apart
        // from 0 and 1, which carry the result of keep_new.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
          ::_exit(77);
        }
        const auto kept = keep_new_on(system, file, final_);
        // The parent sees only an exit code, so the reason is printed here.
        if (!kept) {
          std::fprintf(stderr, "keep_new: %s\n", kept.error().message().c_str());
        }
        ::_exit(kept ? 0 : 1);
      }
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace of its own to hide /proc in";
      }
      ASSERT_EQ(WEXITSTATUS(status), 0) << "keep_new failed (its error is above)";
      EXPECT_EQ(read_text(final_), "mine");
      // With its name removed the file can only be copied, so the inode is compared for the plain
      // file alone.
      if (!removed) {
        EXPECT_EQ(inode_of(final_), written) << "moved, not copied";
      }
      EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"settings.json"});
    }
  }
}

// The copy's hidden name (".NAME.xxxxxxxx") is cut to fit where the final name is long, at a
// whole character.
TEST_F(TempFileTest, KeepNewCopiesUnderAHiddenNameThatFitsWhateverTheFinalNameIsLong) {
  const std::string accented = "\xc3\xa9";  // é: two bytes
  std::string long_accented;
  // Stops at 254 bytes, which is 127 characters of two bytes; the "a" added below makes 255, the
  // longest name Linux takes.
  while (long_accented.size() + accented.size() <= 254) {
    long_accented += accented;
  }
  // The hidden name adds 10 bytes: two dots and 8 characters. 245 just fits, as 245 + 10 = 255,
  // and 246 is the first that needs a cut. For the accented name the room of 245 bytes ends inside
  // the 123rd character, so the cut has to fall earlier.
  const std::string names[] = {std::string(245, 'a'), std::string(246, 'a'), std::string(255, 'a'),
                               long_accented + "a"};
  for (const FileSystem& system : kFileSystems) {
    for (const std::string& name : names) {
      SCOPED_TRACE(fmt::format("{}; a name of {} bytes", system.what, name.size()));
      empty_folder();
      const fs::path final_path = dir_.path() / name;
      auto file = temp_holding("mine");
      // Takes the name away so that keep_new has to copy; a plain move would make no hidden name
      // to look at.
      fs::remove(temp_);
      auto features = system.features.value_or(util::detail::FileSystemFeatures{});
      std::set<std::string> seen;
      // The folder holds nothing else at this moment, so what is collected is the copy's name.
      // Should the hook run several times for the same copy, the set still holds it once.
      features.before_placing = [&] { seen.merge(names_in(dir_.path())); };
      const auto kept = util::detail::keep_new(file, final_path, features);
      ASSERT_TRUE(kept.has_value()) << kept.error().message();
      EXPECT_EQ(read_text(final_path), "mine");
      EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{name});
      ASSERT_EQ(seen.size(), 1U) << "the copy, seen just before it was placed";
      const std::string& hidden = *seen.begin();
      EXPECT_TRUE(hidden.starts_with(".")) << hidden;
      EXPECT_LE(hidden.size(), 255U);
      // utf8_lossy changes only text that is not valid UTF-8, so an equal result shows that no
      // character was split.
      EXPECT_EQ(util::utf8_lossy(hidden), hidden) << "cut inside a character";
    }
  }
}

// A copy, made when the temporary name no longer holds the file, is written under a name of
// its own and moved whole: a process killed while it copies (here by its file size limit)
// leaves nothing under the final name, and the next try puts the file in place.
TEST_F(TempFileTest, AKillWhileKeepNewCopiesLeavesNothingUnderTheFinalName) {
  const std::string content = testing_support::noise(3 << 20, 2);
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.what);
    empty_folder();
    auto file = temp_holding(content);
    fs::remove(temp_);

    const pid_t child = ::fork();
    if (child == 0) {
      // SIGXFSZ by default ends a process with a core dump; a limit of 0 keeps that file from
      // being written.
      const rlimit no_core{0, 0};
      // Half of 3 MiB is 1572864 bytes, so the copy is under way when the limit strikes. The
      // limits and the signal's default action are set in the child alone, and the parent can
      // still write the whole file.
      const rlimit half{content.size() / 2, content.size() / 2};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(SIGXFSZ, SIG_DFL);
      ::setrlimit(RLIMIT_FSIZE, &half);
      const auto kept = keep_new_on(system, file, final_);
      ::_exit(kept ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean that the copy was never interrupted and the check below would prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the copy was not cut short: " << status;
    // symlink_status does not follow links, so even a dangling link at the final name would count
    // as something left there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(final_))) << "a partial copy under the final name";

    // The parent's descriptor shares its file offset with the killed child's, so this try may not
    // start at the beginning of the file. The comparison of the full content covers that.
    ASSERT_TRUE(keep_new_on(system, file, final_).has_value());
    EXPECT_TRUE(read_text(final_) == content);
  }
}

TEST_F(TempFileTest, KeepNewNeverFollowsALinkAtTheFinalName) {
  const fs::path victim = dir_.path() / "victim";
  for (const FileSystem& system : kFileSystems) {
    // The dangling link catches a file created through it, the other one an existing file
    // overwritten through it.
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(fmt::format("{}; {}", system.what, dangling ? "a dangling link" : "a link to a file"));
      empty_folder();
      if (!dangling) {
        util::write_file(victim, "victim").value();
      }
      fs::create_symlink(victim, final_);
      auto file = temp_holding("mine");
      const auto kept = keep_new_on(system, file, final_);
      ASSERT_FALSE(kept.has_value());
      EXPECT_EQ(kept.error(), std::errc::file_exists);
      EXPECT_TRUE(fs::is_symlink(final_));
      // The victim exists exactly where this round made it: not created through the dangling link,
      // not removed in the other round.
      EXPECT_EQ(fs::exists(victim), !dangling);
      if (!dangling) {
        EXPECT_EQ(read_text(victim), "victim");
      }
      // The object still owns its file, for another name.
      const fs::path other = dir_.path() / "other.json";
      // The refused file is placed after all, which shows that the failure neither closed nor
      // removed it.
      ASSERT_TRUE(keep_new_on(system, file, other).has_value());
      EXPECT_EQ(read_text(other), "mine");
      EXPECT_FALSE(fs::exists(temp_));
    }
  }
}

TEST_F(TempFileTest, UnlinkAndReleaseLeavesAFileWithoutAName) {
  auto file = temp_holding("content");
  // From here the descriptor is the only hold on the file; the kernel frees the content once it is
  // closed.
  const util::UniqueFd fd = file.unlink_and_release();
  EXPECT_TRUE(names_in(dir_.path()).empty());
  struct stat info {};
  ASSERT_EQ(::fstat(fd.get(), &info), 0);
  // No links left means no other name exists anywhere, which the empty folder alone would not
  // show.
  EXPECT_EQ(info.st_nlink, 0U);
  // Opening the entry in /proc gives a new read position at the start, so it does not matter that
  // the writing left the descriptor at the end.
  EXPECT_EQ(read_text("/proc/self/fd/" + std::to_string(fd.get())), "content");

  // A name someone else took meanwhile is left alone.
  auto replaced = util::TempFile::create(temp_, 0600).value();
  fs::remove(temp_);
  util::write_file(temp_, "theirs").value();
  // Kept in a variable so that the descriptor stays open while the name is checked.
  const util::UniqueFd kept = replaced.unlink_and_release();
  EXPECT_EQ(read_text(temp_), "theirs");
}

}  // namespace
