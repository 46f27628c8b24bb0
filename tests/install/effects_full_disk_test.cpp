// Installs on a data root that lives on a small file system of its own (tmpfs) which fills up:
// a failed install gives the previous version back, running, and gives the space back.

#include "install/effects.h"
#include "install/executor.h"
#include "install/layout.h"
#include "install/logged.h"
#include "install/marker.h"
#include "install/settings.h"
#include "services/supervise.h"
#include "services/supervise/supervised_apps.h"
#include "services/supervise_detail.h"
#include "support/loopback_client.h"
#include "support/matchers.h"
#include "support/mounts.h"
#include "support/node_app.h"
#include "support/release_host.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/json.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install::executor::InstallStatus;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::IsOk;
using testing_support::names_in;
using testing_support::noise;
using testing_support::read_text;
using testing_support::TarEntry;

using testing_support::cannot_mount;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The pointer exists
// only so that the registration runs during static initialisation, before the tests start, and
// nothing reads it.
[[maybe_unused]] testing::Environment* const kPrivateMounts =
    testing::AddGlobalTestEnvironment(new testing_support::PrivateMounts);

// Blocks are counted in units of f_frsize, and the count is widened to 64 bits before the product.
// 16 free blocks of 4096 bytes give 65536, which is the 64 << 10 used as a margin below. If
// statvfs fails, the zeroed struct makes the result 0 and the test is marked failed.
std::uint64_t free_bytes(const fs::path& path) {
  struct statvfs stat {};
  EXPECT_EQ(::statvfs(path.c_str(), &stat), 0);
  return static_cast<std::uint64_t>(stat.f_bfree) * stat.f_frsize;
}

// Gives each test a data root on its own 12 MiB tmpfs, so that filling it cannot touch the
// machine's disk. SetUp mounts it and TearDown stops the app before detaching it; a test in
// between publishes a package on the local host and puts it through `run`.
class FullDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!cannot_mount().empty()) {
      GTEST_SKIP() << "no small file system for the data root: " << cannot_mount();
    }
    fs::create_directories(root_);
    // The mount comes before anything is written under the root, since files laid there earlier
    // would be hidden beneath it. The XDG folder stays outside the mount and takes none of its
    // space.
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=12m,mode=0755") != 0) {
      GTEST_SKIP() << "no small file system for the data root: mount tmpfs: " << std::strerror(errno);
    }
    // Set as soon as the mount stands, so that a later failure in SetUp still has it detached.
    mounted_ = true;
    ASSERT_TRUE(suite_.ensure().has_value());
    testing_support::install_node_runtime(root_);
    fs::create_directories(xdg_dir_ / "pelto-bravik");
  }

  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too, and then there is nothing to stop or
    // detach.
    if (!mounted_) {
      return;
    }
    // The stop must also succeed for an app that was never started, as in the unpack test. The
    // processes have to be gone before the file system they run from is detached.
    EXPECT_TRUE(supervise::detail::stop(suite_, "pelto-sarn", testing_support::kQuickStop).has_value());
    EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }));
    ::umount2(root_.c_str(), MNT_DETACH);
  }

  // The port is looked up again on each try, because the app may not be listening yet. A body that
  // does not parse becomes an empty value, which matches no version, so the wait goes on.
  bool version_answering(const std::string& version) {
    return testing_support::eventually([&] {
      const auto port = supervise::local_port(suite_, "pelto-sarn");
      if (!port) {
        return false;
      }
      const auto answer = testing_support::curl_request("GET", fmt::format("http://127.0.0.1:{}/health", *port), {}, {},
                                                        std::chrono::seconds(2));
      return answer && util::json::parse_strict(answer->body).value_or(util::json::Json())["version"] == version;
    });
  }

  // The artifact is taken by value so that the host's public key can be set on it here. The logged
  // effects own the real ones and end when this function returns, so what they clean up at their
  // end is already gone when a test looks at the folders.
  install::executor::Outcome run(const std::string& plan_text, install::download::ArtifactSpec artifact) {
    const auto plan = install::executor::Plan::parse(plan_text);
    EXPECT_THAT(plan, IsOk());
    artifact.public_key = host_.key().public_key();
    auto real = std::make_unique<install::effects::RealEffects>(
        suite_, std::make_shared<supervise::SupervisedApps>(), std::move(artifact), "rel-2",
        [](std::uint64_t, std::optional<std::uint64_t>) {}, std::make_shared<std::atomic<bool>>(false));
    install::log::Logged logged(std::move(real), suite_);
    return install::executor::run(*plan, logged);
  }

  // Declared first because the paths below are built from it, and so destroyed last.
  testing_support::TempDir dir_;
  fs::path root_ = dir_.path() / "root";
  install::layout::Suite suite_{root_};
  fs::path xdg_dir_ = dir_.path() / "xdg";
  testing_support::ScopedEnv xdg_{"XDG_DATA_HOME", xdg_dir_.c_str()};
  testing_support::ReleaseHost host_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, AFailedInstallOnAFullDiskBringsThePreviousVersionBackRunning) {
  auto old_files = testing_support::node_app_files("1.0.0");
  old_files.push_back(TarEntry::file("dados.bin", noise(1 << 20, 20)));
  testing_support::write_files(suite_.app_dir("pelto-sarn"), old_files);
  util::write_file(suite_.app_env_file("pelto-sarn"), "SEGREDO=antigo\n", 0600).value();
  // The old release carries "rel-1" while `run` installs as "rel-2".
  ASSERT_TRUE(install::effects::stamp_release(suite_, "pelto-sarn", "1.0.0", "rel-1").has_value());
  ASSERT_TRUE(supervise::start(suite_, "pelto-sarn").has_value());
  ASSERT_TRUE(version_answering("1.0.0"));

  // The new version fills the disk as soon as it runs, and never answers well.
  auto new_files = testing_support::node_app_files("2.0.0");
  new_files.push_back(TarEntry::file("dados.bin", noise(1 << 20, 20)));
  new_files.push_back(TarEntry::file("health-status", "500"));
  new_files.push_back(TarEntry::file("fill-disk", ""));
  // The disk is seen full while the install runs: the rollback then works on a full disk. The
  // healthcheck gives the new version the time to fill it.
  std::atomic<bool> filled{false};
  // Lets the watcher finish when the install is over, even if the disk never filled.
  std::atomic<bool> ended{false};
  std::jthread watcher([&] {
    testing_support::eventually([&] {
      // Once true it stays true, so the space freed by the rollback does not erase what was seen.
      filled = filled || free_bytes(root_) < (64 << 10);
      return filled || ended;
    });
  });
  const auto outcome = run(fmt::format(R"({{
    "app": "pelto-sarn", "fromVersion": "1.0.0", "toVersion": "2.0.0",
    "steps": [
      {{"kind": "stop", "service": "pelto-sarn"}},
      {{"kind": "archive"}},
      {{"kind": "extract"}},
      {{"kind": "swap"}},
      {{"kind": "start", "service": "pelto-sarn"}},
      {{"kind": "healthcheck", "url": "http://127.0.0.1:3000/health", "timeout_ms": {}}}
    ]
  }})",
                                       testing_support::patient_ms(std::chrono::milliseconds(1500))),
                           host_.publish(new_files));
  // Set before the join, which would otherwise wait for the watcher to give up by itself.
  ended = true;
  watcher.join();
  // Without this the test could pass on a disk that always had room, and would show nothing about
  // a full one.
  EXPECT_TRUE(filled) << "the new version never filled the disk";

  ASSERT_EQ(outcome.status, InstallStatus::RolledBack) << outcome.body();
  EXPECT_EQ(outcome.failed_step, "healthcheck");
  // No database line is expected, because this plan has no backup step and so no dump to restore.
  EXPECT_THAT(outcome.recovery, ElementsAre("serviço pelto-sarn parado", "código restaurado do ZIP",
                                            "serviço pelto-sarn de volta no ar"));
  EXPECT_TRUE(version_answering("1.0.0"));
  const fs::path app = suite_.app_dir("pelto-sarn");
  EXPECT_EQ(install::marker::ReleaseMarker::read(app)->version, "1.0.0");
  EXPECT_EQ(read_text(app / ".env"), "SEGREDO=antigo\n");
  EXPECT_FALSE(fs::exists(app / "enchimento.bin"));
  // A copy of either release left beside the app folder would show up here.
  EXPECT_EQ(names_in(suite_.apps_dir()), std::set<std::string>{"pelto-sarn"});
  EXPECT_EQ(names_in(suite_.downloads_dir()), std::set<std::string>{});
}

TEST_F(FullDiskTest, AFailedUnpackGivesTheSpaceBack) {
  // Measured after SetUp, so the runtime and the suite's folders are already counted as used.
  const std::uint64_t free_before = free_bytes(root_);
  // Small as a package, far larger than the disk once unpacked.
  auto files = testing_support::node_app_files("2.0.0");
  // 32 << 20 is 32 MiB of zeros against a 12 MiB disk. Zeros compress to very little, so the
  // download fits and the unpacking is what runs out of room.
  files.push_back(TarEntry::file("grande.bin", std::string(32 << 20, '\0')));
  const auto outcome = run(R"({
    "app": "pelto-sarn", "fromVersion": "1.0.0", "toVersion": "2.0.0",
    "steps": [{"kind": "extract"}, {"kind": "swap"}]
  })",
                           host_.publish(files));

  ASSERT_EQ(outcome.status, InstallStatus::RolledBack) << outcome.body();
  EXPECT_EQ(outcome.failed_step, "extract");
  // The system's own message for ENOSPC shows that the step failed for lack of space and not, say,
  // on the package's signature.
  EXPECT_THAT(outcome.error.value_or(""), HasSubstr("No space left on device"));
  EXPECT_EQ(names_in(suite_.downloads_dir()), std::set<std::string>{}) << "the package or its staging folder stayed";
  // The space is back (the launcher log took a few blocks), and the settings can be saved.
  EXPECT_GE(free_bytes(root_) + (64 << 10), free_before);
  // The settings live under the same data root, so saving them needs some of the space given back.
  EXPECT_TRUE(install::settings::Settings::save(install::settings::Settings{}, suite_).has_value());
}

}  // namespace
