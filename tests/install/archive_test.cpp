/*
 * Archives, restores, prunes and extracts real app folders in a temporary directory and checks
 * what ends up on disk. A typical test builds a folder with `write`, takes a `snapshot`, archives
 * it, damages or removes the folder, restores it and compares snapshots, so content, modes and
 * link targets are checked together. `ArchiveTest` gives each test its own suite folder and a
 * fixed umask, and `ExtractZip` builds on it to feed hand-made ZIPs straight to the extractor. The
 * external `unzip` program gives a second opinion on the archives, and some tests fork, use a
 * thread or mount a small disk to catch the archive step half-way.
 */
#include "install/archive.h"

#include "install/archive_detail.h"

#include "install/process.h"
#include "support/archives.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using install::InstallError;
using install::layout::Suite;
using testing::Eq;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;
using testing_support::ZipEntry;

constexpr const char* kApp = "pelto-sarn";
// Fixed, so that archive names can be predicted: archiving the same version twice in one test asks
// for the same file name.
constexpr const char* kStamp = "2026-12-15T20-31-07Z";

using testing_support::mode_of;

// Creates the parent folders as needed; those take their mode from the umask, 0755 under the
// fixture's 022. The file's own mode is set afterwards with a separate call, because a mode given
// at creation would be cut down by the umask.
void write(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  util::write_file(path, content).value();
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// Every path below `root` with its content ("<dir>" for folders, "-> target" for links) and mode.
std::map<std::string, std::pair<std::string, mode_t>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::string, mode_t>> out;
  // The iterator lists links to folders but does not go into them by default, so a link such as
  // `loop` cannot make this walk endless.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    // Links have to be tested first: `is_directory` follows them, and a link to a folder would
    // otherwise be recorded as "<dir>". Their mode is recorded as a plain 0, which the expected
    // maps rely on.
    if (entry.is_symlink()) {
      out[relative] = {"-> " + fs::read_symlink(entry.path()).string(), 0};
    } else if (entry.is_directory()) {
      out[relative] = {"<dir>", mode_of(entry.path())};
    } else {
      out[relative] = {util::read_file(entry.path()).value(), mode_of(entry.path())};
    }
  }
  return out;
}

// Turns a result into text, so that a failed comparison with "ok" prints the error itself instead
// of just "false".
std::string display(const install::Result<void>& result) { return result ? "ok" : result.error().display(); }

// Shared ground for the tests: a temporary directory with a suite inside it. Files placed next to
// `pelto`, such as `outside`, are outside the suite but still within the temporary directory.
class ArchiveTest : public testing::Test {
 protected:
  // The umask belongs to the whole process, so it is pinned for the modes the tests expect of new
  // folders and put back for whatever runs next.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  fs::path app_dir() const { return suite_.app_dir(kApp); }

  // A failure is recorded but does not stop the test, and the caller then gets an empty path.
  fs::path archive(std::string_view version = "1.4.2") {
    auto path = install::archive::archive_app(suite_, kApp, version, kStamp);
    EXPECT_THAT(path, IsOk());
    return path.value_or(fs::path());
  }

  // `zipinfo` of the archive: one line per entry with its mode, host, method and name.
  static std::string zipinfo(const fs::path& zip) {
    // If the program gives no result, the check fails and the text is empty, so the caller's
    // pattern checks fail as well instead of reading a missing value.
    auto out = install::process::run_with_options("unzip", {"-Z", zip.string()}, {}, testing_support::patient_ms());
    EXPECT_TRUE(out.has_value());
    return out ? out->stdout_text : "";
  }

  mode_t old_umask_ = 0;
  testing_support::TempDir dir_;
  // Must stay below `dir_`: members are initialised in the order they are declared, and this one
  // needs the directory's path.
  Suite suite_{dir_.path() / "pelto"};
};

TEST_F(ArchiveTest, RoundTripBringsTheAppBackWithItsModes) {
  write(app_dir() / ".env", "DATABASE_URL=postgres://x\n", 0600);
  write(app_dir() / ".pelto-release.json", "{}", 0644);
  write(app_dir() / "bin" / "server", "#!/bin/sh\n", 0755);
  write(app_dir() / "bin" / "setuid", "x", 04755);
  write(app_dir() / "lib" / "deep" / "index.js", "module.exports = 1;\n", 0644);
  write(app_dir() / "readonly.txt", "r", 0444);
  write(app_dir() / "ação.txt", "acentos", 0640);
  fs::create_directories(app_dir() / "empty");
  auto before = snapshot(app_dir());
  // The setuid bit is not expected to survive: 04755 goes in and 0755 comes back. Everything else
  // must match the first snapshot exactly.
  before["bin/setuid"].second = 0755;

  const fs::path zip = archive();
  EXPECT_EQ(zip, suite_.backups_dir() / kApp / "pelto-sarn_1.4.2_2026-12-15T20-31-07Z.zip");
  // The folder and the ZIP are closed to other users, since the archive carries a copy of `.env`,
  // which is itself 0600.
  EXPECT_EQ(mode_of(suite_.backups_dir() / kApp), 0700);
  EXPECT_EQ(mode_of(zip), 0600);

  // Checked by a reader that is not ours: Unix modes, Deflate for files, folders stored.
  const std::string listing = zipinfo(zip);
  EXPECT_THAT(listing, testing::ContainsRegex("-rwxr-xr-x .* unx .* defN .* bin/server"));
  EXPECT_THAT(listing, testing::ContainsRegex("-rw------- .* unx .* defN .* \\.env"));
  // `rwx` rather than `rws` for the owner shows that the setuid bit is already gone in the
  // archive, not just dropped on restore. The method is left open for this one-byte file.
  EXPECT_THAT(listing, testing::ContainsRegex("-rwxr-xr-x .* unx .* bin/setuid"));
  EXPECT_THAT(listing, testing::ContainsRegex("drwxr-xr-x .* stor .* empty/"));
  EXPECT_TRUE(install::process::run_with_options("unzip", {"-tq", zip.string()}, {}, testing_support::patient_ms())
                  .value()
                  .code == 0);

  // Damage the app, then bring it back.
  fs::remove_all(app_dir() / "lib");
  // Both content and mode are damaged, a folder is gone and an extra file is added. The snapshots
  // can match again only if restoring replaces the folder as a whole; unpacking over it would
  // leave `new-file` behind.
  write(app_dir() / "bin" / "server", "broken", 0644);
  write(app_dir() / "new-file", "not in the archive");
  ASSERT_EQ(display(install::archive::restore_app(suite_, kApp, zip)), "ok");
  EXPECT_EQ(snapshot(app_dir()), before);
  // Makes sure there is something to loop over, as the check below would pass on an empty folder
  // without testing anything.
  EXPECT_EQ(fs::directory_iterator(suite_.apps_dir()) != fs::directory_iterator(), true);
  for (const auto& entry : fs::directory_iterator(suite_.apps_dir())) {
    EXPECT_EQ(entry.path().filename(), kApp) << "no staging folder is left behind";
  }
}

TEST_F(ArchiveTest, AnEmptyAppGivesAnEmptyArchiveAndAnEmptyRestore) {
  fs::create_directories(app_dir());
  const fs::path zip = archive();
  const auto names =
      install::process::run_with_options("unzip", {"-Z1", zip.string()}, {}, testing_support::patient_ms());
  ASSERT_TRUE(names.has_value());
  // This is the text `unzip` prints for a ZIP without entries. The exit code is left out of the
  // check.
  EXPECT_EQ(names->stdout_text, "Empty zipfile.\n");
  // Added after archiving, so it has to be gone after the restore: an empty archive still replaces
  // the app by an empty folder.
  write(app_dir() / "later", "x");
  ASSERT_EQ(display(install::archive::restore_app(suite_, kApp, zip)), "ok");
  EXPECT_TRUE(fs::is_directory(app_dir()));
  EXPECT_TRUE(fs::is_empty(app_dir()));
}

TEST_F(ArchiveTest, FollowsLinksInsideTheAppAndKeepsOthersAsLinks) {
  write(dir_.path() / "outside" / "secret.txt", "not the app's");
  write(app_dir() / "real" / "file.txt", "real");
  fs::create_symlink("real/file.txt", app_dir() / "file-link");
  fs::create_symlink("real", app_dir() / "folder-link");
  fs::create_symlink(dir_.path() / "outside", app_dir() / "out-link");
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", app_dir() / "real" / "out-file-link");
  // From `real`, the four steps up pass the app, the apps folder and the suite and reach the
  // temporary directory, where `outside` lies.
  fs::create_symlink("../../../../outside/secret.txt", app_dir() / "real" / "up-file-link");
  // `loop` leads back to the app folder and `self` to the folder it lies in. Following either one
  // would archive the app inside itself without end.
  fs::create_symlink("..", app_dir() / "real" / "loop");
  fs::create_symlink(".", app_dir() / "self");
  // Reached through `shallow`, this link sits one folder higher than it really is.
  write(app_dir() / "real" / "sub" / "x", "x");
  // `sub` is one folder deeper than `real`, so the same place takes five steps up.
  fs::create_symlink("../../../../../outside/secret.txt", app_dir() / "real" / "sub" / "up2");
  fs::create_symlink("real/sub", app_dir() / "shallow");

  const fs::path zip = archive();
  EXPECT_THAT(zipinfo(zip), testing::ContainsRegex("lrwxrwxrwx .* out-link"));
  // Everything compared below therefore comes from the archive. Removing the tree deletes the
  // links themselves, not what they point to.
  fs::remove_all(app_dir());
  ASSERT_EQ(display(install::archive::restore_app(suite_, kApp, zip)), "ok");

  // Links inside the app are archived as what they lead to; links that lead out of it or
  // back into a folder on their own way come back as links to the same places.
  const std::string outside = (dir_.path() / "outside").string();
  // `shallow/up2` is the entry to watch. Its original climbs five folders from `real/sub`, but the
  // copy lies directly under `shallow`, from where four steps reach the same file, so its target
  // is rewritten. `folder-link/up-file-link` keeps its four steps because `folder-link` is as deep
  // as `real`.
  const std::map<std::string, std::pair<std::string, mode_t>> expected = {
      {"real", {"<dir>", 0755}},
      {"real/file.txt", {"real", 0644}},
      {"real/out-file-link", {"-> " + outside + "/secret.txt", 0}},
      {"real/up-file-link", {"-> ../../../../outside/secret.txt", 0}},
      {"real/loop", {"-> ..", 0}},
      {"real/sub", {"<dir>", 0755}},
      {"real/sub/x", {"x", 0644}},
      {"real/sub/up2", {"-> ../../../../../outside/secret.txt", 0}},
      {"file-link", {"real", 0644}},
      {"folder-link", {"<dir>", 0755}},
      {"folder-link/file.txt", {"real", 0644}},
      {"folder-link/out-file-link", {"-> " + outside + "/secret.txt", 0}},
      {"folder-link/up-file-link", {"-> ../../../../outside/secret.txt", 0}},
      {"folder-link/loop", {"-> ..", 0}},
      {"folder-link/sub", {"<dir>", 0755}},
      {"folder-link/sub/x", {"x", 0644}},
      {"folder-link/sub/up2", {"-> ../../../../../outside/secret.txt", 0}},
      {"shallow", {"<dir>", 0755}},
      {"shallow/x", {"x", 0644}},
      {"shallow/up2", {"-> ../../../../outside/secret.txt", 0}},
      {"out-link", {"-> " + outside, 0}},
      {"self", {"-> .", 0}},
  };
  EXPECT_EQ(snapshot(app_dir()), expected);
  // Equal link texts do not prove that the links work, so they are also opened: each must lead to
  // the outside file from where it now stands.
  for (const char* link : {"real/up-file-link", "real/sub/up2", "shallow/up2", "folder-link/sub/up2"}) {
    EXPECT_EQ(util::read_file(app_dir() / link).value_or("unreadable"), "not the app's") << link;
  }
  // Restoring must create the links without writing through them.
  EXPECT_EQ(util::read_file(dir_.path() / "outside" / "secret.txt").value(), "not the app's");
}

TEST_F(ArchiveTest, RefusesWhatCannotBeArchived) {
  auto error_of = [&](std::string_view app, std::string_view version, std::string_view stamp) {
    const auto result = install::archive::archive_app(suite_, app, version, stamp);
    return result ? std::string("ok") : result.error().display();
  };
  // Has to run before the first `write`, which creates the app folder.
  EXPECT_EQ(error_of(kApp, "1.0.0", kStamp), "passo archive falhou: " + app_dir().string() + " não existe");

  write(app_dir() / "file", "x");
  struct Case {
    std::string app;
    std::string version;
    std::string stamp;
    std::string expected;
  };
  // Names that would lead out of the backups folder are refused, and so is an empty version, whose
  // message ends right after the colon. The last case shows that a version need not be a number.
  const Case cases[] = {
      {"Pelto", "1.0.0", kStamp, "nome de aplicativo inválido: Pelto"},
      {"../x", "1.0.0", kStamp, "nome de aplicativo inválido: ../x"},
      {kApp, "../../x", kStamp, "passo archive falhou: versão com nome de pasta inválido: ../../x"},
      {kApp, "", kStamp, "passo archive falhou: versão com nome de pasta inválido: "},
      {kApp, "1.0.0", "a/b", "passo archive falhou: carimbo de tempo inválido: a/b"},
      {kApp, "desconhecida", kStamp, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.app, c.version, c.stamp), c.expected) << c.app << " " << c.version << " " << c.stamp;
  }

  // A link whose target is missing is taken for a file, which cannot be opened.
  fs::create_symlink("missing-target", app_dir() / "dangling");
  EXPECT_THAT(error_of(kApp, "1.0.0", kStamp), StartsWith("erro de arquivo: "));
}

// A name that the archive could not give back as it is (a "\\", read back as a separator; bytes
// that are not UTF-8, read back as U+FFFD) fails the step: its file would return under another
// name, merged with another or not at all, and the rollback that needs the archive would fail
// or bring back something else.
TEST_F(ArchiveTest, ANameTheArchiveCannotGiveBackFailsTheStep) {
  struct Case {
    std::vector<std::string> names;
    std::string shown;
  };
  // A backslash is an ordinary character in a Linux file name, so these files can really exist. In
  // the first case `a\b` would come back as `b` inside `a`, where `a` is already a file. In the
  // fourth, two different names would both come back as U+FFFD, which is also how the message
  // shows them.
  const Case cases[] = {
      {{"a", "a\\b"}, "a\\b"},         {{"..\\up"}, "..\\up"},
      {{"trail\\"}, "trail\\"},        {{"\xff", "\xfe"}, "\xef\xbf\xbd"},
      {{"cfg/x", "cfg\\x"}, "cfg\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Names left from the previous case would fail this one for the wrong reason, and an old
    // archive would spoil the check for an empty folder.
    fs::remove_all(app_dir());
    fs::remove_all(suite_.backups_dir());
    for (const auto& name : c.names) {
      write(app_dir() / name, name);
    }
    const auto result = install::archive::archive_app(suite_, kApp, "1.0.0", kStamp);
    EXPECT_THAT(result, FailsWithText(Eq("passo archive falhou: nome de arquivo que o ZIP não guarda: " + c.shown)));
    EXPECT_TRUE(fs::is_empty(suite_.backups_dir() / kApp)) << "no archive is left";
  }
}

// An archive step killed half-way leaves no archive among the backups, where pruning would count
// it and push out good ones; the next archive of the app takes its place.
TEST_F(ArchiveTest, AKillWhileArchivingLeavesNoPartialArchive) {
  write(app_dir() / "small.txt", "small");
  // What Deflate cannot shrink goes out as it is read, slowly enough to be caught at it.
  write(app_dir() / "data" / "big.bin", testing_support::noise(std::size_t{64} << 20, 3));
  const fs::path backups = suite_.backups_dir() / kApp;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends through `_exit`, as returning from here would carry on with the test and its
  // cleanup in a second process, on the same temporary directory.
  if (child == 0) {
    static_cast<void>(install::archive::archive_app(suite_, kApp, "1.0.0", kStamp));
    ::_exit(0);
  }
  // Killed once it has written something.
  const bool writing = testing_support::eventually([&] {
    // The child may not have created the folder yet. With an error code the iterator is then
    // simply at its end, and the next attempt looks again.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(backups, ec)) {
      if (fs::is_regular_file(entry.symlink_status()) && fs::file_size(entry.path(), ec) > 0) {
        return true;
      }
    }
    return false;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is collected before any check on `writing` can end the test, so a failure does not
  // leave it behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(writing) << "the archive step never wrote";
  // Had the archive been finished before the signal, the checks below would pass without having
  // tested an interruption.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the archive step ended before it was killed";
  // Leftovers under another name are accepted at this point. The last check of the test requires
  // the next archive to clear them.
  for (const auto& name : testing_support::names_in(backups)) {
    EXPECT_FALSE(name.ends_with(".zip")) << name << " is an archive cut short";
  }

  fs::remove(app_dir() / "data" / "big.bin");
  const fs::path written = archive("1.0.1");
  EXPECT_THAT(testing_support::names_in(backups), testing::ElementsAre(written.filename().string()));
}

// Runs `change` on `file` as soon as this process holds it open (the archive step reading
// it), from a thread of its own; the file is large enough to still be read by then.
class ChangeWhileOpen {
 public:
  // The thread starts at once and looks for the file among this process's open descriptors, so the
  // object must exist before archiving starts. It makes one change and ends.
  ChangeWhileOpen(fs::path file, std::function<void(int fd)> change)
      : thread_([file = std::move(file), change = std::move(change)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
              std::error_code ec;
              // A descriptor may be closed between being listed and being read. The error code
              // turns that into an empty path, which does not match.
              if (fs::read_symlink(entry.path(), ec) == file) {
                // Opened without truncation, so the file changes only through `change`.
                const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
                change(fd);
                ::close(fd);
                return;
              }
            }
          }
        }) {}

 private:
  // Its destructor asks the thread to stop and waits for it, so the loop also ends when the file
  // is never seen open.
  std::jthread thread_;
};

TEST_F(ArchiveTest, AFileThatChangesWhileArchivedFailsTheStep) {
  constexpr off_t kSize = off_t{128} << 20;
  const fs::path file = app_dir() / "data" / "big.bin";
  struct Case {
    const char* what;
    std::function<void(int fd)> change;
  };
  // The third case keeps the size at 128 MiB, so comparing sizes would miss it; the modification
  // time is what gives it away. The second cuts the file to 8 MiB.
  const Case cases[] = {
      {"grows", [](int fd) { ASSERT_EQ(::pwrite(fd, "more", 4, kSize), 4); }},
      {"shrinks", [](int fd) { ASSERT_EQ(::ftruncate(fd, kSize / 16), 0); }},
      {"is rewritten in place", [](int fd) { ASSERT_EQ(::pwrite(fd, "new", 3, kSize / 2), 3); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(suite_.backups_dir());
    write(app_dir() / "small.txt", "small");
    write(file, "");
    fs::resize_file(file, kSize);  // sparse: quick to make, slow enough to deflate
    // Backdated so that the change made during archiving surely gives a different modification
    // time, even where the file system's clock is coarse.
    const timespec old_times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    install::Result<fs::path> result;
    {
      // The inner scope ends the thread before the results are checked and before the next round
      // prepares the file again.
      ChangeWhileOpen changer(file, c.change);
      result = install::archive::archive_app(suite_, kApp, "1.0.0", kStamp);
    }
    EXPECT_THAT(result, FailsWithText(Eq("passo archive falhou: o arquivo data/big.bin mudou enquanto era copiado")))
        << c.what;
    EXPECT_TRUE(fs::is_empty(suite_.backups_dir() / kApp)) << c.what << ": no partial archive is left";
  }
}

TEST_F(ArchiveTest, AFullDiskLeavesNoPartialArchiveAndSaysSo) {
  const testing_support::SmallDisk disk(dir_.path() / "small", "4m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and the right to mount): " << std::strerror(errno);
  }
  // A suite of its own on the small disk; the fixture's `suite_` lies outside it and would not run
  // out of space.
  const Suite suite{dir_.path() / "small" / "pelto"};
  // 2.5 MiB that Deflate cannot shrink: the app fits on the 4 MiB disk, its archive does not.
  const std::string noise = testing_support::noise(5 << 19, 7);
  write(suite.app_dir(kApp) / "bin" / "server", noise, 0755);
  write(suite.app_dir(kApp) / ".env", "JWT_SECRET=x\n", 0600);
  // An older archive of the app stays as it was.
  write(suite.backups_dir() / kApp / "pelto-sarn_1.0.0_2026-01-01T00-00-00Z.zip", "older");

  const auto result = install::archive::archive_app(suite, kApp, "1.4.2", kStamp);
  EXPECT_THAT(result, FailsWithText(Eq("erro de arquivo: No space left on device")));
  // The older archive is still listed and nothing new is, so the failed step removed what it had
  // written and did not free space by deleting backups.
  EXPECT_THAT(testing_support::names_in(suite.backups_dir() / kApp),
              testing::ElementsAre("pelto-sarn_1.0.0_2026-01-01T00-00-00Z.zip"));
}

TEST_F(ArchiveTest, LargeFilesAreDeflatedAsTheyAreReadAndGetZip64Sizes) {
  // The limits scaled down: files over 1 MiB are deflated as they are read, and from 2 MiB
  // on they get ZIP64 sizes, as files of about 4 GiB do with the program's own limits.
  std::mt19937_64 random(11);
  std::string big;
  while (big.size() < (3 << 20) + 12345) {
    big += std::to_string(random() % 1000) + (random() % 3 == 0 ? "\n" : " ");
  }
  // 1.5 MiB falls between the two limits: over 1 MiB, so deflated while being read, but under 2
  // MiB, so without ZIP64 sizes. `big.bin`, at just over 3 MiB, passes both, and `small.txt`
  // neither.
  const std::string middle(1536 * 1024, 'm');
  write(app_dir() / "bin" / "big.bin", big, 0755);
  write(app_dir() / "middle.bin", middle, 0640);
  write(app_dir() / "small.txt", "small");
  const auto before = snapshot(app_dir());

  // Calls the inner function because it accepts the limits as a parameter.
  const auto zip = install::archive::detail::archive_app(suite_, kApp, "1.0.0", kStamp,
                                                         {.in_memory_max = 1 << 20, .zip64_from = 2 << 20});
  ASSERT_THAT(zip, IsOk());
  EXPECT_EQ(install::process::run_with_options("unzip", {"-tq", zip->string()}, {}, testing_support::patient_ms())
                .value()
                .code,
            0);
  auto details = install::process::run_with_options("unzip", {"-Zv", zip->string(), "bin/big.bin"}, {},
                                                    testing_support::patient_ms());
  EXPECT_THAT(details.value().stdout_text, HasSubstr("ID 0x0001 (PKWARE 64-bit sizes)"));
  details = install::process::run_with_options("unzip", {"-Zv", zip->string(), "middle.bin"}, {},
                                               testing_support::patient_ms());
  EXPECT_THAT(details.value().stdout_text, testing::Not(HasSubstr("64-bit sizes")));
  // `-p` writes the bare content to standard output, so another reader confirms the bytes before
  // our own restore is tried.
  EXPECT_EQ(install::process::run_with_options("unzip", {"-p", zip->string(), "bin/big.bin"}, {},
                                               testing_support::patient_ms())
                .value()
                .stdout_text,
            big);

  fs::remove_all(app_dir());
  ASSERT_EQ(display(install::archive::restore_app(suite_, kApp, *zip)), "ok");
  EXPECT_EQ(snapshot(app_dir()), before);
}

TEST_F(ArchiveTest, MoreThan65535EntriesGetTheZip64EndRecord) {
  // 330 folders of 200 files give 66,000 files, and the folders have entries too, which makes
  // 66,330: just past what 16 bits can count.
  constexpr int kFolders = 330;
  constexpr int kFilesPerFolder = 200;
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = app_dir() / fmt::format("d{:03}", f);
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      util::write_file(folder / fmt::format("f{:03}", i), "").value();
    }
  }
  const fs::path zip = archive();
  // The end record's 16-bit count cannot hold them: the ZIP64 end record and its locator
  // come before it.
  const std::string bytes = util::read_file(zip).value();
  // Counted from the end of the file: the end record takes 22 bytes, the locator 20 and the ZIP64
  // end record 56. The locator therefore starts 42 bytes from the end and the ZIP64 record 98.
  // This holds while the archive has no comment.
  ASSERT_GT(bytes.size(), 98u);
  EXPECT_EQ(bytes.substr(bytes.size() - 98, 4), "PK\x06\x06");
  EXPECT_EQ(bytes.substr(bytes.size() - 42, 4), "PK\x06\x07");
  EXPECT_EQ(install::process::run_with_options("unzip", {"-tq", zip.string()}, {},
                                               testing_support::patient_ms(std::chrono::minutes(1)))
                .value()
                .code,
            0);
  const auto names = install::process::run_with_options("unzip", {"-Z1", zip.string()}, {},
                                                        testing_support::patient_ms(std::chrono::minutes(1)));
  EXPECT_EQ(testing_support::lines_of(names.value().stdout_text).size(),
            static_cast<std::size_t>(kFolders * (kFilesPerFolder + 1)));
}

TEST_F(ArchiveTest, PruningKeepsThreeAndNeverTheNewest) {
  const fs::path folder = suite_.backups_dir() / kApp;
  auto make = [&](const std::string& name) {
    write(folder / name, "zip");
    return folder / name;
  };
  EXPECT_TRUE(install::archive::prune_archives(suite_, kApp, folder / "x.zip").value().empty()) << "no folder yet";

  const fs::path a = make("pelto-sarn_1.9.0_2026-01-01T00-00-00Z.zip");
  const fs::path b = make("pelto-sarn_1.9.0_2026-02-01T00-00-00Z.zip");
  const fs::path c = make("pelto-sarn_1.9.0_2026-03-01T00-00-00Z.zip");
  const fs::path newest = make("pelto-sarn_1.10.0_2026-04-01T00-00-00Z.zip");
  const fs::path capitals = make("pelto-sarn_0.1.0_2020-01-01T00-00-00Z.ZIP");
  const fs::path other = make("notes.txt");
  // Names are ordered as text, so `1.10.0` comes before `1.9.0` and would be the first to go. It
  // stays because it is passed in as the newest, and `a`, next in line, is removed. The `.ZIP` and
  // `.txt` files are neither counted nor removed.
  auto removed = install::archive::prune_archives(suite_, kApp, newest);
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, std::vector<fs::path>{a});
  EXPECT_TRUE(fs::exists(b) && fs::exists(c) && fs::exists(newest) && fs::exists(capitals) && fs::exists(other));

  // "desconhecida" sorts after the numbered versions; two more archives push out two.
  const fs::path unknown = make("pelto-sarn_desconhecida_2026-05-01T00-00-00Z.zip");
  const fs::path d = make("pelto-sarn_1.8.0_2026-06-01T00-00-00Z.zip");
  // Five archives now sort as 1.10.0, 1.8.0, 1.9.0 of February, 1.9.0 of March and "desconhecida".
  // Two must go: the first does, `d` is skipped as the newest, and `b` follows. The former newest
  // has no protection once another archive is passed in.
  removed = install::archive::prune_archives(suite_, kApp, d);
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, (std::vector<fs::path>{newest, b}));
  EXPECT_TRUE(fs::exists(d) && fs::exists(c) && fs::exists(unknown));

  // An invalid app name is an error, unlike a missing folder, which just gives an empty list.
  EXPECT_FALSE(install::archive::prune_archives(suite_, "Bad", d).has_value());
}

TEST_F(ArchiveTest, ADamagedArchiveLeavesTheAppAsItWas) {
  write(app_dir() / "server.js", "v1", 0755);
  write(suite_.backups_dir() / kApp / "broken.zip", "PK\x03\x04 this is not a whole zip");
  const auto before = snapshot(app_dir());
  const auto result = install::archive::restore_app(suite_, kApp, suite_.backups_dir() / kApp / "broken.zip");
  EXPECT_THAT(result, FailsWithText(StartsWith("passo archive falhou: ")));
  EXPECT_EQ(snapshot(app_dir()), before);
  // The staging folder lies beside the app, so one left behind would show up among the apps.
  EXPECT_FALSE(fs::exists(suite_.apps_dir() / "pelto-sarn.restaurando"));

  // A refused entry half way through also leaves the app alone.
  testing_support::write_zip(dir_.path() / "hostile.zip", {{"ok.txt", "x"}, {"../escape", "x"}});
  EXPECT_EQ(display(install::archive::restore_app(suite_, kApp, dir_.path() / "hostile.zip")),
            "passo restore falhou: entrada de ZIP recusada: ../escape");
  EXPECT_EQ(snapshot(app_dir()), before);
  EXPECT_FALSE(fs::exists(suite_.apps_dir() / "escape"));

  EXPECT_THAT(display(install::archive::restore_app(suite_, kApp, dir_.path() / "missing.zip")),
              StartsWith("erro de arquivo: "));
  EXPECT_EQ(snapshot(app_dir()), before);
}

TEST_F(ArchiveTest, ARestoredEnvFileIsPrivateWhateverTheArchiveSays) {
  // Both entries ask for 0644, but just the `.env` at the top of the app is tightened to 0600. The
  // app folder does not exist beforehand, so this also covers restoring an app that is gone.
  testing_support::write_zip(dir_.path() / "old.zip",
                             {{".env", "JWT_SECRET=abc\n", 0100644}, {"sub/.env", "not the app's\n", 0100644}});
  ASSERT_EQ(display(install::archive::restore_app(suite_, kApp, dir_.path() / "old.zip")), "ok");
  EXPECT_EQ(mode_of(app_dir() / ".env"), 0600);
  EXPECT_EQ(util::read_file(app_dir() / ".env").value(), "JWT_SECRET=abc\n");
  EXPECT_EQ(mode_of(app_dir() / "sub" / ".env"), 0644);
}

class ExtractZip : public ArchiveTest {
 protected:
  // Writes the ZIP anew on each call, so one test can try many sets of entries. `dest_` need not
  // exist beforehand.
  install::Result<void> extract(const std::vector<ZipEntry>& entries) {
    testing_support::write_zip(zip_, entries);
    return install::archive::extract_zip(zip_, dest_);
  }

  fs::path zip_ = dir_.path() / "pkg.zip";
  fs::path dest_ = dir_.path() / "dest";
};

TEST_F(ExtractZip, WritesEntriesInOrderWithTheirModes) {
  const std::string big(100000, 'z');
  // `only/file/deep.txt` has no entries for its folders, so they must be created on the way. `x/y`
  // comes twice, and the link made in between must show the second content. The high digits of the
  // modes give the type: 04 a folder, 010 a file, 012 a link. `dos.txt` carries no Unix mode at
  // all.
  const auto result = extract({
      {"x/", "", 040755},
      {"x/y", "y"},
      {"only/file/deep.txt", "deep"},
      {"a/./b", "b"},
      {"bin/tool", "#!/bin/sh\n", 0100755},
      {"bin/suid", "x", 0104755},
      {"dos.txt", "made on MS-DOS", std::nullopt},
      {"packed.bin", big, 0100644, ZipEntry::Method::kZstd},
      {"link", "x/y", 0120777},
      {"x/y", "second copy wins"},
      {"ação/olá.txt", "utf-8"},
  });
  ASSERT_EQ(display(result), "ok");
  EXPECT_TRUE(fs::is_directory(dest_ / "x"));
  EXPECT_EQ(util::read_file(dest_ / "only/file/deep.txt").value(), "deep");
  EXPECT_EQ(util::read_file(dest_ / "a/b").value(), "b");
  EXPECT_EQ(mode_of(dest_ / "bin/tool"), 0755);
  EXPECT_EQ(mode_of(dest_ / "bin/suid"), 0755);
  EXPECT_EQ(util::read_file(dest_ / "dos.txt").value(), "made on MS-DOS");
  EXPECT_EQ(mode_of(dest_ / "dos.txt") & 0600, 0600) << "the owner can read and write it";
  EXPECT_EQ(util::read_file(dest_ / "packed.bin").value(), big) << "Zstandard entries are read";
  EXPECT_EQ(fs::read_symlink(dest_ / "link"), "x/y");
  EXPECT_EQ(util::read_file(dest_ / "link").value(), "second copy wins");
  EXPECT_EQ(fs::is_symlink(dest_ / "x/y"), false);
  EXPECT_EQ(util::read_file(dest_ / "ação/olá.txt").value(), "utf-8");
}

TEST_F(ExtractZip, RefusesUnsafeNamesAndStopsThere) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::string refused;
  };
  // A `..` is refused even where the path would stay inside, as in `a/../x`. Link targets are
  // checked too: this extractor refuses absolute ones, while `restore_app` brings back an app's
  // links to outside places. In the last two cases the link itself is acceptable, but no later
  // entry may pass through it.
  const std::vector<Case> cases = {
      {{{"../x", "x"}}, "../x"},
      {{{"a/../../x", "x"}}, "a/../../x"},
      {{{"a/../x", "x"}}, "a/../x"},
      {{{"/x", "x"}}, "/x"},
      {{{(dir_.path() / "abs").string(), "x"}}, (dir_.path() / "abs").string()},
      {{{"a\\b", "x"}}, "a\\b"},
      {{{"..\\..\\x", "x"}}, "..\\..\\x"},
      {{{".", "x"}}, "."},
      {{{"./.", "x"}}, "./."},
      {{{"./", "", 040755}}, "./"},
      {{{"evil", "../outside", 0120777}}, "evil"},
      {{{"evil", "/etc/passwd", 0120777}}, "evil"},
      {{{"d/evil", "x/../..", 0120777}}, "d/evil"},
      {{{"sub/", "", 040755}, {"l", "sub", 0120777}, {"l/x", "through"}}, "l/x"},
      {{{"sub/", "", 040755}, {"l", "sub", 0120777}, {"l/", "", 040755}}, "l/"},
  };
  for (const auto& c : cases) {
    // The entry in front shows that what was written before the refusal stays, since `extract_zip`
    // does not clean up; the one behind shows that nothing is written after it.
    std::vector<ZipEntry> entries{{"before.txt", "written"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    entries.push_back({"after.txt", "never"});
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const auto result = extract(entries);
    EXPECT_THAT(result, FailsWith(InstallError::step("restore", "entrada de ZIP recusada: " + c.refused))) << c.refused;
    EXPECT_EQ(util::read_file(dest_ / "before.txt").value_or(""), "written") << c.refused;
    EXPECT_FALSE(fs::exists(dest_ / "after.txt")) << c.refused;
    // These are the places the refused entries would have reached: beside the destination, at an
    // absolute path, and through the link `l` into `sub`.
    EXPECT_FALSE(fs::exists(dir_.path() / "x")) << c.refused;
    EXPECT_FALSE(fs::exists(dir_.path() / "abs")) << c.refused;
    EXPECT_FALSE(fs::exists(dest_ / "sub" / "x")) << c.refused;
  }
}

TEST_F(ExtractZip, ReportsReaderAndFileErrors) {
  util::write_file(zip_, "not a zip at all").value();
  // A file that is no ZIP fails as a step, while one that cannot be opened is a file error.
  // Callers can tell the two apart by the message.
  auto result = install::archive::extract_zip(zip_, dest_);
  EXPECT_THAT(result, FailsWithText(StartsWith("passo archive falhou: ")));

  result = install::archive::extract_zip(dir_.path() / "missing.zip", dest_);
  EXPECT_THAT(display(result), StartsWith("erro de arquivo: "));

  // A file stands where a folder must go.
  util::write_file(dir_.path() / "blocked", "").value();
  testing_support::write_zip(zip_, {{"x", "x"}});
  EXPECT_THAT(display(install::archive::extract_zip(zip_, dir_.path() / "blocked")), StartsWith("erro de arquivo: "));
}

TEST(ArchiveStamp, FormatsUtcTimeForFileNames) {
  // The 482 milliseconds are dropped, not rounded, and hyphens replace the colons of the time. The
  // result has the same form as `kStamp`.
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{20} +
                    std::chrono::minutes{31} + std::chrono::seconds{7} + std::chrono::milliseconds{482};
  EXPECT_EQ(install::archive::stamp(when), "2026-12-15T20-31-07Z");
}

}  // namespace
