// The end of an install (the swap, then the removal of the old release) killed with SIGKILL
// at many instants and just before each rename it makes: the app folder (or the connector's
// version folder) always holds the old or the new release whole, with the app's own `.env`, and
// the next run's recovery leaves exactly one of them in place and nothing beside it, with the
// release marker naming the version in place (for the connector, the one `current` names, and
// no version folder that no pointer names).

#include "install/effects.h"
#include "install/layout.h"
#include "install/marker.h"
#include "install/swap.h"
#include "support/kill_at_syscall.h"
#include "support/node_app.h"
#include "support/release_host.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_text;
using testing_support::TarEntry;

constexpr int kFiles = 2000;
constexpr int kKills = 16;
constexpr const char* kSecret = "SEGREDO=antigo\n";

// Supervision is not part of a swap; every call fails.
class NoApps final : public install::AppServices {
 public:
  util::Expected<install::StopOutcome, std::string> stop(const install::layout::Suite&, std::string_view) override {
    return std::unexpected("sem supervisão");
  }
  util::Expected<install::StartOutcome, std::string> start(const install::layout::Suite&, std::string_view) override {
    return std::unexpected("sem supervisão");
  }
  std::optional<std::uint16_t> local_port(const install::layout::Suite&, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> connector_status() override { return std::nullopt; }
};

// A release whose every file holds `content`, so that a mixture of two releases shows.
std::vector<TarEntry> release(const std::string& content) {
  std::vector<TarEntry> files;
  files.push_back(TarEntry::file("VERSION", content + "\n"));
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(TarEntry::file(fmt::format("f/{:02}/{:04}", i % 50, i), content + "\n"));
  }
  return files;
}

// The content of the release held whole in `folder`; nothing when a file is missing, a file
// holds another release, or an extra file is there.
std::optional<std::string> whole_release(const fs::path& folder) {
  const auto version = util::read_file(folder / "VERSION");
  if (!version) {
    return std::nullopt;
  }
  int files = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder / "f", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) {
      continue;
    }
    if (util::read_file(it->path()) != *version) {
      return std::nullopt;
    }
    ++files;
  }
  if (ec || files != kFiles) {
    return std::nullopt;
  }
  return version->substr(0, version->size() - 1);
}

bool has_secret(const fs::path& folder) {
  return util::read_file(folder / ".env") == kSecret && (fs::status(folder / ".env").permissions() & fs::perms::all) ==
                                                            (fs::perms::owner_read | fs::perms::owner_write);
}

class SwapCrashTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(suite_.ensure().has_value()); }

  std::unique_ptr<install::effects::RealEffects> effects(install::download::ArtifactSpec artifact) {
    artifact.public_key = host_.key().public_key();
    return std::make_unique<install::effects::RealEffects>(
        suite_, std::make_shared<NoApps>(), std::move(artifact), "rel",
        [](std::uint64_t, std::optional<std::uint64_t>) {}, std::make_shared<std::atomic<bool>>(false));
  }

  // The end of an install, run in a child process that it ends: the swap (then its rollback
  // when `roll_back`) and the end of the effects (which removes the old release).
  void end_install(std::unique_ptr<install::effects::RealEffects>& fx, const std::string& app,
                   const std::string& version, bool roll_back) {
    const auto swapped = fx->swap(app, version);
    const bool rolled_back = !roll_back || fx->restore_app(app, dir_.path() / "nenhum.zip").has_value();
    fx.reset();
    ::_exit(swapped && rolled_back ? 0 : 1);
  }

  // Runs `end_install` in a child process and kills it `delay` after the swap began (nothing:
  // lets it finish). Returns how long it ran.
  std::chrono::nanoseconds swap_in_child(std::unique_ptr<install::effects::RealEffects>& fx, const std::string& app,
                                         const std::string& version, std::optional<std::chrono::nanoseconds> delay,
                                         bool roll_back = false) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      const char go = 1;
      (void)!::write(ready[1], &go, 1);
      end_install(fx, app, version, roll_back);
    }
    ::close(ready[1]);
    char go = 0;
    EXPECT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    const auto began = std::chrono::steady_clock::now();
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (!delay) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swap failed";
    }
    return std::chrono::steady_clock::now() - began;
  }

  // The version the release marker beside the connector's pointers names, if any.
  std::optional<std::string> connector_marker() {
    const auto marker = install::marker::ReleaseMarker::read(suite_.app_dir(install::layout::kConnector));
    return marker ? std::optional(marker->version) : std::nullopt;
  }

  // Cuts the end of an install of `version` (`end_install`) short at instants spread over one
  // whole run and just before each rename it makes. `prepare` lays out what was installed and
  // returns the effects, extracted, for one attempt; `check` looks at what each cut left.
  void cut_short_everywhere(const std::string& app, const std::string& version, bool roll_back,
                            const std::function<std::unique_ptr<install::effects::RealEffects>()>& prepare,
                            const std::function<void()>& check) {
    const auto whole_run = [&] {
      auto fx = prepare();
      return swap_in_child(fx, app, version, std::nullopt, roll_back);
    }();
    for (int attempt = 0; attempt < kKills; ++attempt) {
      const auto delay = whole_run * attempt / (kKills - 1);
      SCOPED_TRACE(fmt::format("killed {} us into a swap{} of {} us", delay.count() / 1000,
                               roll_back ? " and rollback" : "", whole_run.count() / 1000));
      auto fx = prepare();
      swap_in_child(fx, app, version, delay, roll_back);
      check();
    }
    std::unique_ptr<install::effects::RealEffects> fx;
    const int renames = testing_support::kill_at_each_syscall(
        [&] {
          // The effects of the run before go first: they remove what they extracted.
          fx.reset();
          fx = prepare();
        },
        [&] { end_install(fx, app, version, roll_back); }, testing_support::kRenameCalls, [&](int) { check(); });
    EXPECT_GT(renames, 0);
  }

  // Cuts swaps of `target` short everywhere; `prepare` lays out the installed old release,
  // marked `old_version`, and returns the effects, extracted, for one attempt.
  void kill_at_many_instants(const std::string& app, const std::string& old_version, const std::string& version,
                             const fs::path& target,
                             const std::function<std::unique_ptr<install::effects::RealEffects>()>& prepare) {
    cut_short_everywhere(app, version, false, prepare, [&] {
      // At the instant of the kill: the folder whole, or missing with its old copy whole aside.
      const fs::path aside = install::swap::aside_of(target);
      const auto in_place = whole_release(target);
      const bool whole = in_place ? has_secret(suite_.app_dir(app))
                                  : !fs::exists(target) && whole_release(aside) == "velho" &&
                                        (app == install::layout::kConnector || has_secret(aside));
      EXPECT_TRUE(whole) << "the folder holds " << in_place.value_or("no whole release");

      // The next run puts it right.
      install::swap::recover_app(suite_, app);
      const auto recovered = whole_release(target);
      EXPECT_TRUE(recovered == "velho" || recovered == "novo") << recovered.value_or("no whole release");
      EXPECT_TRUE(has_secret(suite_.app_dir(app)));
      const auto marker = install::marker::ReleaseMarker::read(suite_.app_dir(app));
      EXPECT_EQ(marker ? marker->version : "no marker", recovered == "novo" ? version : old_version);
      if (app == install::layout::kConnector) {
        EXPECT_EQ(connector_marker(), install::layout::read_pointer(suite_.app_dir(app), "current"));
      }
      for (const fs::path& leftover :
           {aside, install::swap::discarded_of(target), suite_.apps_dir() / (app + ".env-preservado")}) {
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
      }
    });
  }

  // An update of the connector from 1.0.0 to 2.0.0, as this launcher installed 1.0.0, cut short
  // everywhere in its swap (and its rollback when `roll_back`): after the next run's recovery,
  // `current` names a whole version folder, the `.env` is there, and the release marker beside
  // the pointers names the version `current` names.
  void cut_connector_update_short(bool roll_back) {
    const auto artifact = host_.publish(release("novo"));
    const fs::path app = suite_.app_dir("pelto-bravik");
    const auto prepare = [&] {
      fs::remove_all(suite_.apps_dir());
      const fs::path installed = suite_.versions_dir("pelto-bravik") / "1.0.0";
      testing_support::write_files(installed, release("velho"));
      util::write_file(app / "current", "1.0.0").value();
      util::write_file(suite_.app_env_file("pelto-bravik"), kSecret, 0600).value();
      EXPECT_TRUE(install::effects::stamp_release(suite_, "pelto-bravik", "1.0.0", "rel-0").has_value());
      fs::copy_file(app / install::marker::ReleaseMarker::kFileName,
                    installed / install::marker::ReleaseMarker::kFileName);
      auto fx = effects(artifact);
      EXPECT_TRUE(fx->extract("pelto-bravik", "2.0.0").has_value());
      return fx;
    };
    cut_short_everywhere("pelto-bravik", "2.0.0", roll_back, prepare, [&] {
      install::swap::recover_app(suite_, "pelto-bravik");
      const auto current = install::layout::read_pointer(app, "current");
      ASSERT_TRUE(current.has_value());
      EXPECT_EQ(whole_release(suite_.versions_dir("pelto-bravik") / *current), *current == "1.0.0" ? "velho" : "novo")
          << "current names " << *current;
      EXPECT_TRUE(has_secret(app));
      EXPECT_EQ(connector_marker(), current) << "the release marker beside the pointers names another version";
      // Nothing of the cut is left: each version folder is one a pointer names.
      const auto previous = install::layout::read_pointer(app, "previous");
      for (const std::string& name : testing_support::names_in(suite_.versions_dir("pelto-bravik"))) {
        EXPECT_TRUE(name == *current || name == previous) << "versions/" << name << " is left";
      }
    });
    // The last run was not cut short.
    EXPECT_EQ(install::layout::read_pointer(app, "current"), roll_back ? "1.0.0" : "2.0.0");
  }

  testing_support::TempDir dir_;
  install::layout::Suite suite_{dir_.path()};
  testing_support::ReleaseHost host_;
};

TEST_F(SwapCrashTest, AFlatAppIsAlwaysWholeWithItsEnv) {
  const auto artifact = host_.publish(release("novo"));
  kill_at_many_instants("pelto-sarn", "1.0.0", "2.0.0", suite_.app_dir("pelto-sarn"), [&] {
    fs::remove_all(suite_.apps_dir());
    fs::create_directories(suite_.apps_dir());
    testing_support::write_files(suite_.app_dir("pelto-sarn"), release("velho"));
    util::write_file(suite_.app_env_file("pelto-sarn"), kSecret, 0600).value();
    EXPECT_TRUE(install::effects::stamp_release(suite_, "pelto-sarn", "1.0.0", "rel-0").has_value());
    auto fx = effects(artifact);
    EXPECT_TRUE(fx->extract("pelto-sarn", "2.0.0").has_value());
    return fx;
  });
}

TEST_F(SwapCrashTest, TheConnectorsVersionFolderIsAlwaysWholeWhenItsVersionIsInstalledAgain) {
  const auto artifact = host_.publish(release("novo"));
  const fs::path app = suite_.app_dir("pelto-bravik");
  kill_at_many_instants("pelto-bravik", "1.0.0", "1.0.0", suite_.versions_dir("pelto-bravik") / "1.0.0", [&] {
    fs::remove_all(suite_.apps_dir());
    testing_support::write_files(suite_.versions_dir("pelto-bravik") / "1.0.0", release("velho"));
    util::write_file(app / "current", "1.0.0").value();
    util::write_file(suite_.app_env_file("pelto-bravik"), kSecret, 0600).value();
    EXPECT_TRUE(install::effects::stamp_release(suite_, "pelto-bravik", "1.0.0", "rel-0").has_value());
    auto fx = effects(artifact);
    EXPECT_TRUE(fx->extract("pelto-bravik", "1.0.0").has_value());
    return fx;
  });
  EXPECT_EQ(install::layout::read_pointer(app, "current"), "1.0.0");
}

TEST_F(SwapCrashTest, AFlatAppsNewReleaseNeverStandsWithoutItsReleaseMarker) {
  // The install dies right where its release marker is written (that write fails: a folder of
  // the package holds the marker's temporary name); the next run finds the release in place
  // marked as what it is.
  auto files = release("novo");
  files.push_back(TarEntry::file(std::string(install::marker::ReleaseMarker::kFileName) + ".tmp/x", ""));
  testing_support::write_files(suite_.app_dir("pelto-sarn"), release("velho"));
  util::write_file(suite_.app_env_file("pelto-sarn"), kSecret, 0600).value();
  ASSERT_TRUE(install::effects::stamp_release(suite_, "pelto-sarn", "1.0.0", "rel-0").has_value());
  auto fx = effects(host_.publish(files));
  ASSERT_TRUE(fx->extract("pelto-sarn", "2.0.0").has_value());
  const pid_t child = ::fork();
  if (child == 0) {
    (void)fx->swap("pelto-sarn", "2.0.0");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  install::swap::recover_app(suite_, "pelto-sarn");
  const auto in_place = whole_release(suite_.app_dir("pelto-sarn"));
  ASSERT_TRUE(in_place == "velho" || in_place == "novo") << in_place.value_or("no whole release");
  const auto marker = install::marker::ReleaseMarker::read(suite_.app_dir("pelto-sarn"));
  EXPECT_EQ(marker ? marker->version : "no marker", in_place == "novo" ? "2.0.0" : "1.0.0");
}

TEST_F(SwapCrashTest, TheConnectorsReleaseMarkerNamesItsCurrentVersionWhenAnUpdateIsCutShort) {
  cut_connector_update_short(false);
}

TEST_F(SwapCrashTest, TheConnectorsCurrentVersionIsAlwaysWholeWhenARollbackIsCutShort) {
  cut_connector_update_short(true);
}

}  // namespace
