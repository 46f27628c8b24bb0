#include "framework/detail/updater.h"
#include "framework/update_server.h"
#include "install/process.h"
#include "support/archives.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/scope_guard.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <thread>

namespace {

namespace updater = framework::detail::updater;
using framework_test::UpdateServer;
using testing::Ne;
using testing::StartsWith;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

TEST(UpdaterVersion, ComparesBySemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.5.3", "1.5.3", 0},         {"1.5.4", "1.5.3", 1},
      {"1.6.0", "1.5.99", 1},        {"2.0.0", "1.99.99", 1},
      {"1.5.3", "1.5.3-rc.1", 1},    {"1.5.3-rc.2", "1.5.3-rc.10", -1},
      {"1.5.3-alpha", "1.5.3-1", 1}, {"1.5.3-alpha.1", "1.5.3-alpha", 1},
      {"1.5.3+build.7", "1.5.3", 0}, {"v1.10.0", "1.9.0", 1},
  };
  for (const auto& c : cases) {
    const auto a = updater::parse_version(c.a);
    const auto b = updater::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int result = updater::compare(*a, *b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"1.5", "1.5.3.1", "01.5.3", "1.5.x", "1.5.3-", "1.5.3-01", "", "latest"}) {
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  }
}

TEST(UpdaterAddress, HttpsOnlyWithLoopbackHttpOnlyWhenAllowed) {
  struct Case {
    const char* url;
    bool allow_loopback;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/x", false, true},
      {"http://api.example.com/x", false, false},
      {"http://127.0.0.1:8080/x", false, false},
      {"http://127.0.0.1:8080/x", true, true},
      {"http://localhost/x", true, true},
      {"http://[::1]:9/x", true, true},
      {"http://127.0.0.1.example.com/x", true, false},
      // Loopback only in name: a port no client can use, or a user part that sends the request
      // to another host.
      {"http://127.0.0.1:abc/x", true, false},
      {"http://localhost:99999/x", true, false},
      {"http://localhost:1@evil.example/x", true, false},
      {"http://[::1]:9@evil.example/x", true, false},
      {"http://api.example.com/x", true, false},
      {"ftp://127.0.0.1/x", true, false},
      {"file:///etc/passwd", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::address_allowed(c.url, c.allow_loopback), c.allowed) << c.url;
  }
  updater::Settings settings;
  settings.endpoint = "https://api.example.com/public/launcher/update/{{target}}/{{current_version}}";
  settings.current_version = "1.5.3";
  EXPECT_EQ(updater::endpoint_url(settings), "https://api.example.com/public/launcher/update/linux/1.5.3");
}

class UpdaterTest : public testing::Test {
 protected:
  UpdaterTest() {
    settings_.endpoint = server_.endpoint();
    settings_.pubkey = server_.pubkey();
    settings_.current_version = "1.5.3";
    settings_.allow_loopback_http = true;
    settings_.executable = dir_.path() / "pelto-launcher";
    static_cast<void>(util::write_file(settings_.executable, "old launcher", 0755));
  }

  UpdateServer server_;
  testing_support::TempDir dir_;
  testing_support::TempDir temp_;
  testing_support::ScopedEnv tmpdir_{"TMPDIR", temp_.path().c_str()};
  updater::Settings settings_;
};

TEST_F(UpdaterTest, NoUpdateWhenTheEndpointAnswers204OrOffersNothingNewer) {
  server_.no_update();
  auto none = updater::check(settings_);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);
  for (const char* version : {"1.5.3", "1.5.2", "1.0.0", "1.5.3-rc.1"}) {
    server_.offer(version);
    auto older = updater::check(settings_);
    ASSERT_THAT(older, IsOk());
    EXPECT_FALSE(*older) << version;
  }
  const auto requests = server_.http().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/update/linux/1.5.3");
}

TEST_F(UpdaterTest, RefusesPlainHttpUnlessAllowedAndUnreadableAnswers) {
  settings_.allow_loopback_http = false;
  server_.offer("1.6.0");
  EXPECT_THAT(updater::check(settings_),
              FailsWithText(StartsWith("endereço de atualização recusado (só https): http://")));
  EXPECT_TRUE(server_.http().requests().empty());

  settings_.allow_loopback_http = true;
  server_.http().serve(server_.update_path(), "{\"version\": \"1.6.0\"}");
  EXPECT_THAT(updater::check(settings_), FailsWith("resposta de atualização ilegível: missing field `url`"));
  server_.http().answer(server_.update_path(), 500, "erro");
  EXPECT_THAT(updater::check(settings_), FailsWith("servidor de atualização respondeu 500 Internal Server Error"));
}

TEST_F(UpdaterTest, DownloadsVerifiesAndReplacesTheExecutable) {
  server_.offer("1.6.0");
  auto offer = updater::check(settings_);
  ASSERT_THAT(offer, IsOkAndHolds(Ne(std::nullopt)));
  EXPECT_EQ((*offer)->version, "1.6.0");
  EXPECT_EQ((*offer)->body, "Correções");
  EXPECT_EQ((*offer)->date, "2026-01-02T03:04:05Z");

  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  auto downloaded = updater::download(settings_, **offer, [&](std::uint64_t chunk, std::optional<std::uint64_t> all) {
    received += chunk;
    total = all;
  });
  ASSERT_THAT(downloaded, IsOk());
  EXPECT_EQ(received, UpdateServer::kPackage.size());
  EXPECT_EQ(total, UpdateServer::kPackage.size());
  struct stat download {};
  ASSERT_EQ(::fstat((*downloaded)->fd(), &download), 0);
  EXPECT_EQ(download.st_mode & 07777, 0600u);
  // Without a name from the start: a process that ends in the middle leaves nothing behind.
  EXPECT_EQ(download.st_nlink, 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path()), {}), 0);

  struct stat before {};
  ASSERT_EQ(::stat(settings_.executable.c_str(), &before), 0);
  auto installed = updater::install(settings_, **downloaded);
  ASSERT_THAT(installed, IsOk());
  EXPECT_EQ(testing_support::read_text(settings_.executable), UpdateServer::kPackage);
  EXPECT_EQ(testing_support::mode_of(settings_.executable), 0755u);
  struct stat after {};
  ASSERT_EQ(::stat(settings_.executable.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, not rewritten in place";
  // Nothing is left beside it, nor in the temporary folder: the restart after an install runs no
  // destructor.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path()), {}), 0);
}

TEST_F(UpdaterTest, ABadSignatureRefusesTheDownloadAndLeavesTheExecutable) {
  // Signed by another key, then a signature of other bytes by the right key.
  testing_support::MinisignKey stranger;
  testing_support::TempDir other;
  static_cast<void>(util::write_file(other.path() / "other", "something else"));
  for (const std::string& signature :
       {stranger.sign(other.path() / "other"), server_.key().sign(other.path() / "other")}) {
    server_.offer("1.6.0", signature);
    auto offer = updater::check(settings_);
    ASSERT_TRUE(offer && *offer);
    auto downloaded = updater::download(settings_, **offer, {});
    EXPECT_THAT(downloaded, FailsWithText(StartsWith("assinatura inválida: ")));
    EXPECT_EQ(testing_support::read_text(settings_.executable), "old launcher");
  }
  // No downloaded file stays in the temporary folder.
  for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
    EXPECT_THAT(entry.path().filename().string(), testing::Not(StartsWith(".pelto-update-")));
  }
}

TEST_F(UpdaterTest, AFailedInstallLeavesTheExecutableWhole) {
  server_.offer("1.6.0");
  auto offer = updater::check(settings_);
  ASSERT_TRUE(offer && *offer);
  auto downloaded = updater::download(settings_, **offer, {});
  ASSERT_THAT(downloaded, IsOk());
  // The folder does not take new files (a non-root user would get EACCES; root a missing folder).
  settings_.executable = dir_.path() / "sumiu" / "pelto-launcher";
  auto installed = updater::install(settings_, **downloaded);
  EXPECT_THAT(installed, FailsWithText("No such file or directory"));
  EXPECT_EQ(testing_support::read_text((*downloaded)->readable_path()), UpdateServer::kPackage)
      << "kept for another try";
  // A package that changed after the download is refused before the rename.
  settings_.executable = dir_.path() / "pelto-launcher";
  const std::string tampered = "tampered";
  ASSERT_EQ(::pwrite((*downloaded)->fd(), tampered.data(), tampered.size(), 0), static_cast<ssize_t>(tampered.size()));
  ASSERT_EQ(::ftruncate((*downloaded)->fd(), static_cast<off_t>(tampered.size())), 0);
  installed = updater::install(settings_, **downloaded);
  EXPECT_THAT(installed, FailsWithText(StartsWith("assinatura inválida: ")));
  EXPECT_EQ(testing_support::read_text(settings_.executable), "old launcher");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

// What updates interrupted by the end of their process left (a new program never renamed into
// place, a download of an older launcher that still had a name) goes at the next start and
// before each update; the file of an update still at work, links and other things there stay.
TEST_F(UpdaterTest, LeftoversOfInterruptedUpdatesAreRemoved) {
  const auto beside = [&](const std::string& name) { return dir_.path() / name; };
  const auto make = [](const std::filesystem::path& path) { ASSERT_TRUE(util::write_file(path, "metade", 0600)); };
  make(beside(".pelto-launcher.update-1a2b3c4d"));
  make(temp_.path() / ".pelto-update-5e6f7a8b");
  make(beside(".pelto-launcher.update-at-work"));
  const util::UniqueFd at_work(::open(beside(".pelto-launcher.update-at-work").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(at_work.get(), LOCK_EX), 0);
  make(beside("outro-arquivo"));
  std::filesystem::create_symlink(beside("outro-arquivo"), beside(".pelto-launcher.update-link"));
  std::filesystem::create_directory(beside(".pelto-launcher.update-folder"));

  updater::remove_leftovers(settings_);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, testing::UnorderedElementsAre("pelto-launcher", ".pelto-launcher.update-at-work", "outro-arquivo",
                                                  ".pelto-launcher.update-link", ".pelto-launcher.update-folder"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path()), {}), 0);
  EXPECT_EQ(testing_support::read_text(beside("outro-arquivo")), "metade");

  // An update removes them too before it starts, and leaves only the program.
  make(beside(".pelto-launcher.update-9c8d7e6f"));
  std::filesystem::remove(beside(".pelto-launcher.update-link"));
  std::filesystem::remove(beside(".pelto-launcher.update-folder"));
  std::filesystem::remove(beside("outro-arquivo"));
  server_.offer("1.6.0");
  auto offer = updater::check(settings_);
  ASSERT_TRUE(offer && *offer);
  auto downloaded = updater::download(settings_, **offer, {});
  ASSERT_THAT(downloaded, IsOk());
  ASSERT_TRUE(updater::install(settings_, **downloaded));
  left.clear();
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, testing::UnorderedElementsAre("pelto-launcher", ".pelto-launcher.update-at-work"));
}

// Another launcher that starts while an update installs clears what interrupted updates left
// beside the program; the new program of the update at work is never among it, even when the
// clean-up comes between its creation and its lock. Another thread stands in for the other
// launcher: its lock is of its own open file, as another process's would be.
TEST_F(UpdaterTest, InstallsWhileAnotherLauncherClearsLeftoversBesideIt) {
  // On a memory file system where there is one, whose flushes cost nothing.
  const auto folder = [&] {
    const bool shm = std::filesystem::is_directory("/dev/shm");
    const testing_support::ScopedEnv memory("TMPDIR", shm ? "/dev/shm" : temp_.path().c_str());
    return std::make_unique<testing_support::TempDir>();
  }();
  settings_.executable = folder->path() / "pelto-launcher";
  ASSERT_TRUE(util::write_file(settings_.executable, "old launcher", 0755));
  const auto package = temp_.path() / "pacote";
  ASSERT_TRUE(util::write_file(package, UpdateServer::kPackage, 0600));
  const updater::Downloaded downloaded(util::UniqueFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC)),
                                       server_.signature());
  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> clean_ups = 0;
  std::thread other_launcher([&] {
    while (!done) {
      updater::remove_leftovers(settings_);
      ++clean_ups;
    }
  });
  // About half a second on a quiet machine, where a lock taken without checking the name
  // afterwards loses about one install in a hundred; fewer where the tests run slower (the
  // sanitizers), to fit the same time.
  const int installs = static_cast<int>(2000 / testing_support::time_factor());
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < installs; ++i) {
    if (auto installed = updater::install(settings_, downloaded); !installed) {
      ++failed;
      first_failure = first_failure.empty() ? installed.error() : first_failure;
    }
  }
  done = true;
  other_launcher.join();
  EXPECT_EQ(failed, 0) << "installs failed of " << installs << ", the first with: " << first_failure;
  std::cout << "[          ] " << failed << " of " << installs << " installs failed beside " << clean_ups
            << " clean-ups\n";
  EXPECT_EQ(testing_support::read_text(settings_.executable), UpdateServer::kPackage);
  EXPECT_THAT(testing_support::names_in(folder->path()), testing::ElementsAre("pelto-launcher"));
}

// Another user who may read the program's folder watches it for the update's new file, opens
// it at once and holds a lock on it. Were the file open to others before the install holds its
// own lock, that lock would wait for as long as the other user liked, with the apps stopped for
// the update meanwhile. Root stands in for the launcher's user, nobody for the other.
TEST_F(UpdaterTest, AnotherUserWhoHoldsTheNewFileOpenNeverKeepsTheInstallWaiting) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "needs root and the user nobody";
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  const auto package = temp_.path() / "pacote";
  ASSERT_TRUE(util::write_file(package, UpdateServer::kPackage, 0600));
  const updater::Downloaded downloaded(util::UniqueFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC)),
                                       server_.signature());
  const util::UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const util::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(folder && watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir_.path().c_str(), IN_CREATE), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const util::UniqueFd opened(ends[0]);
  util::UniqueFd tell(ends[1]);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Only system calls from here on: the test program has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = ::read(watch.get(), events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const int file = event->len > 0 ? ::openat(folder.get(), event->name, O_RDONLY | O_CLOEXEC) : -1;
        if (file >= 0 && ::flock(file, LOCK_SH | LOCK_NB) == 0) {
          // Held until this process ends.
          static_cast<void>(::write(tell.get(), "o", 1));
        }
      }
    }
  }
  tell.reset();
  const util::ArmedScopeGuard end_other([other] {
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  });

  ASSERT_EQ(::fcntl(opened.get(), F_SETFL, O_NONBLOCK), 0);
  // Each install is one chance for the other user: the file exists for a moment only.
  const int installs = static_cast<int>(200 / testing_support::time_factor());
  int locked = 0;
  for (int i = 0; i < installs; ++i) {
    auto install = std::async(std::launch::async, [&] { return updater::install(settings_, downloaded); });
    if (install.wait_for(testing_support::patient(std::chrono::seconds(10))) != std::future_status::ready) {
      ::kill(other, SIGKILL);
      install.wait();
      FAIL() << "install " << i << " waited for the other user's lock on its new file";
    }
    ASSERT_THAT(install.get(), IsOk());
    char held = 0;
    while (::read(opened.get(), &held, 1) == 1) {
      ++locked;
    }
  }
  // Once the new file is proven and open to all, the install holds its lock already.
  std::cout << "[          ] the other user locked " << locked << " new files in " << installs << " installs\n";
  EXPECT_EQ(testing_support::read_text(settings_.executable), UpdateServer::kPackage);
}

// A download that its process's end interrupts leaves nothing in the temporary folder.
TEST_F(UpdaterTest, ADownloadCutShortByTheEndOfItsProcessLeavesNothing) {
  server_.offer("1.6.0");
  auto offer = updater::check(settings_);
  ASSERT_TRUE(offer && *offer);
  // Half of a large package, then the transfer stalls until the test ends the downloader.
  const std::string half(std::size_t{4} << 20, 'x');
  server_.http().route("/pkg", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(half.data(), half.size());
        return true;
      }
      while (!server_.http().stopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    });
  });
  int received[2];
  ASSERT_EQ(::pipe2(received, O_CLOEXEC), 0);
  const util::UniqueFd from_child(received[0]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Says so once the first bytes are in its file.
    static_cast<void>(updater::download(settings_, **offer, [&](std::uint64_t, std::optional<std::uint64_t>) {
      static_cast<void>(::write(received[1], "r", 1));
    }));
    ::_exit(0);
  }
  ::close(received[1]);
  char got = 0;
  ASSERT_EQ(::read(from_child.get(), &got, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path()), {}), 0);
}

// A program in a folder that takes no writes (here a read-only file system, which refuses root
// too) cannot replace itself: the download is refused before the package is asked for, so the
// apps are never stopped for an update that cannot be applied, and an install is refused too.
// A program that dpkg lists as an installed package's is sent to the system's package manager;
// any other is told that its folder takes no writes.
TEST_F(UpdaterTest, AProgramThatCannotReplaceItselfIsRefusedBeforeItsPackageIsAskedFor) {
  if (!std::filesystem::exists("/usr/bin/dpkg-query")) {
    GTEST_SKIP() << "no dpkg-query on this machine";
  }
  const auto package = temp_.path() / "pacote";
  ASSERT_TRUE(util::write_file(package, UpdateServer::kPackage, 0600));
  const updater::Downloaded downloaded(util::UniqueFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC)),
                                       server_.signature());
  struct Case {
    const char* name;
    bool listed_by_dpkg;
    std::string (*refusal)(const std::filesystem::path& program);
  };
  const Case cases[] = {
      {"a folder on a read-only file system", false,
       [](const std::filesystem::path& program) {
         return "a pasta do launcher (" + program.parent_path().string() +
                ") não aceita escrita (Read-only file system): ele não pode se atualizar sozinho";
       }},
      {"a program of an installed package", true,
       [](const std::filesystem::path& program) {
         return "o launcher em " + program.string() +
                " foi instalado pelo sistema e não pode se atualizar sozinho: atualize-o pelo gerenciador de pacotes "
                "do sistema";
       }},
  };
  server_.offer("1.6.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_.path() / (c.listed_by_dpkg ? "do-pacote" : "somente-leitura");
    const testing_support::SmallDisk disk(folder, "1m");
    if (!disk.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root and the right to mount)";
    }
    settings_.executable = folder / "pelto-launcher";
    ASSERT_TRUE(util::write_file(settings_.executable, "old launcher", 0755));
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    // dpkg's database (the one dpkg-query reads where DPKG_ADMINDIR points): one installed
    // package, which owns the program or another file.
    const testing_support::TempDir dpkg;
    const testing_support::ScopedEnv admin_dir("DPKG_ADMINDIR", dpkg.path().c_str());
    ASSERT_TRUE(util::write_file(dpkg.path() / "status",
                                 "Package: pelto-launcher\nStatus: install ok installed\nArchitecture: amd64\n"
                                 "Version: 1.5.3\nMaintainer: pelto <pelto@example.com>\nDescription: teste\n\n"));
    std::filesystem::create_directory(dpkg.path() / "info");
    const std::string owned = c.listed_by_dpkg ? settings_.executable.string() : "/usr/bin/outro";
    ASSERT_TRUE(util::write_file(dpkg.path() / "info" / "pelto-launcher.list", "/.\n/usr\n" + owned + "\n"));

    auto offer = updater::check(settings_);
    ASSERT_THAT(offer, IsOkAndHolds(Ne(std::nullopt))) << "the check still runs";
    EXPECT_THAT(updater::download(settings_, **offer, {}), FailsWith(c.refusal(settings_.executable)));
    EXPECT_EQ(server_.http().hits("/pkg"), 0) << "nothing is downloaded for an update that cannot be applied";
    EXPECT_THAT(updater::install(settings_, downloaded), FailsWith(c.refusal(settings_.executable)));
    EXPECT_EQ(testing_support::read_text(settings_.executable), "old launcher");
  }
}

TEST_F(UpdaterTest, InstallsAProgramLargerThanAWholeFileReadAllows) {
  // A launcher built with debug information and the embedded UI passes 64 MiB.
  const auto package = temp_.path() / "grande";
  {
    std::string bytes(std::size_t{80} << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) {
      bytes[i] = static_cast<char>(i / 4096);
    }
    bytes.append("fim");
    ASSERT_TRUE(util::write_file(package, bytes, 0600));
  }
  const auto size = std::filesystem::file_size(package);
  updater::Downloaded downloaded(util::UniqueFd(::open(package.c_str(), O_RDONLY | O_CLOEXEC)),
                                 server_.key().sign(package));
  auto installed = updater::install(settings_, downloaded);
  ASSERT_THAT(installed, IsOk());
  EXPECT_EQ(std::filesystem::file_size(settings_.executable), size);
  std::ifstream in(settings_.executable, std::ios::binary);
  std::string installed_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(installed_bytes.ends_with("fim"));
  EXPECT_EQ(installed_bytes[4096 * 7], 7);
  EXPECT_EQ(installed_bytes[(std::size_t{79} << 20)], static_cast<char>((std::size_t{79} << 20) / 4096));
  EXPECT_EQ(testing_support::mode_of(settings_.executable), 0755u);
}

// A self-signed certificate for 127.0.0.1 made with openssl, and its key.
struct TestCertificate {
  explicit TestCertificate(const std::filesystem::path& folder) : cert(folder / "cert.pem"), key(folder / "key.pem") {
    auto made = install::process::run_with_options(
        "openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
         "/CN=teste", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()},
        {}, testing_support::patient_ms());
    if (made) {
      made = install::process::require_success("openssl", std::move(*made));
    }
    EXPECT_THAT(made, IsOk());
  }
  std::string text() const { return testing_support::read_text(cert); }
  std::filesystem::path cert;
  std::filesystem::path key;
};

TEST_F(UpdaterTest, OverHttpsOnlyTheSystemsOrTheExtraAuthorityIsTrusted) {
  testing_support::TempDir tls;
  const TestCertificate ours(tls.path());
  testing_support::TempDir other_folder;
  const TestCertificate other(other_folder.path());
  httplib::SSLServer https(ours.cert.c_str(), ours.key.c_str());
  ASSERT_TRUE(https.is_valid());
  const int port = https.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  https.Get("/update/linux/1.5.3", [&](const httplib::Request&, httplib::Response& response) {
    const util::json::Json answer = {
        {"version", "1.6.0"}, {"url", base + "/pkg"}, {"signature", framework_test::base64(server_.signature())}};
    response.set_content(answer.dump(), "application/json");
  });
  https.Get("/pkg", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(UpdateServer::kPackage, "application/octet-stream");
  });
  // Bound and listening already: connections wait in the queue until the loop takes them.
  std::thread serving([&] { https.listen_after_bind(); });

  settings_.endpoint = base + "/update/{{target}}/{{current_version}}";
  settings_.allow_loopback_http = false;
  // Neither the system's authorities nor another one vouch for the test certificate.
  for (const std::string& extra : {std::string(), other.text()}) {
    settings_.extra_ca = extra;
    const auto refused = updater::check(settings_);
    EXPECT_THAT(refused, FailsWithText(StartsWith("falha ao consultar atualizações: ")))
        << "trusted with " << (extra.empty() ? "the system's authorities" : "another authority");
  }
  settings_.extra_ca = ours.text();
  auto offer = updater::check(settings_);
  ASSERT_THAT(offer, IsOkAndHolds(Ne(std::nullopt)));
  auto downloaded = updater::download(settings_, **offer, {});
  ASSERT_THAT(downloaded, IsOk());
  ASSERT_TRUE(updater::install(settings_, **downloaded));
  EXPECT_EQ(testing_support::read_text(settings_.executable), UpdateServer::kPackage);

  https.stop();
  serving.join();
}

TEST_F(UpdaterTest, AWrongPublicKeyIsReported) {
  settings_.pubkey = "não é base64";
  server_.offer("1.6.0");
  auto offer = updater::check(settings_);
  ASSERT_TRUE(offer && *offer);
  EXPECT_THAT(updater::download(settings_, **offer, {}), FailsWith("chave pública do atualizador inválida"));
}

}  // namespace
