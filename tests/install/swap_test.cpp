/*
 * Exercises the exchange of an installed release folder for a new one, and the repair of an
 * exchange that was cut short. Replace moves the old release aside, brings the new one in and
 * returns a handle that decides the old one's fate: put back, kept under another name, or removed
 * when the handle goes. If the process dies in between, recover_app reads the leftover folders and
 * settles on one release. The tests build such leftovers by hand and then check both the surviving
 * VERSION and the full list of names, so stray folders count as failures.
 */
#include "install/swap.h"

#include "install/layout.h"
#include "install/marker.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using testing_support::FailsWith;
using testing_support::IsKind;
using testing_support::IsOk;
using testing_support::names_in;
using testing_support::read_text;

// A folder holding one release: its VERSION file says which.
void release(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder);
  util::write_file(folder / "VERSION", version).value();
}

// Order matters among the members: suite_ is built from dir_, and app_ from suite_.
class SwapTest : public testing::Test {
 protected:
  testing_support::TempDir dir_;
  install::layout::Suite suite_{dir_.path()};
  fs::path app_ = suite_.app_dir("pelto-sarn");
};

// The rule behind the rows: a release in place wins and the aside copy is deleted; with none in
// place, the aside copy moves back. A discarded folder is deleted either way.
TEST_F(SwapTest, RecoveryPutsBackOrCleansUpWhatACrashLeftAtEachInstant) {
  const fs::path aside = install::swap::aside_of(app_);
  const fs::path discarded = install::swap::discarded_of(app_);
  // Name under which an earlier launcher kept the .env during its swap; recovery must still honour
  // it.
  const fs::path parked = suite_.apps_dir() / "pelto-sarn.env-preservado";
  struct Case {
    const char* what;
    // Runs after apps/ has been emptied, so each row describes the complete state that the crash
    // left.
    std::function<void()> arrange;
    std::optional<std::string> version;  // the release in apps/pelto-sarn afterwards
    std::optional<std::string> env;      // its .env afterwards
    std::set<std::string> apps;          // what apps/ holds afterwards
  };
  // In the parked .env rows the user's file has priority: "S=1" replaces the packaged
  // "S=do-pacote". Without an app folder there is nowhere to put it, so it stays parked.
  const Case cases[] = {
      {"the old folder aside, the new one not yet in",
       [&] {
         release(aside, "1");
         util::write_file(aside / ".env", "S=1").value();
       },
       "1",
       "S=1",
       {"pelto-sarn"}},
      {"the new folder in, the old one still aside",
       [&] {
         release(app_, "2");
         release(aside, "1");
       },
       "2",
       std::nullopt,
       {"pelto-sarn"}},
      {"the old folder half removed",
       [&] {
         release(app_, "2");
         release(discarded / "resto", "1");
       },
       "2",
       std::nullopt,
       {"pelto-sarn"}},
      {"a put-back cut short after the failing version left",
       [&] {
         release(aside, "1");
         release(discarded, "2");
       },
       "1",
       std::nullopt,
       {"pelto-sarn"}},
      {"an earlier launcher parked the .env and brought the new release in",
       [&] {
         release(app_, "2");
         util::write_file(app_ / ".env", "S=do-pacote").value();
         util::write_file(parked, "S=1").value();
       },
       "2",
       "S=1",
       {"pelto-sarn"}},
      {"an earlier launcher parked the .env and lost the folder: the .env waits for the next swap",
       [&] { util::write_file(parked, "S=1").value(); },
       std::nullopt,
       std::nullopt,
       {"pelto-sarn.env-preservado"}},
      {"nothing left over", [&] { release(app_, "1"); }, "1", std::nullopt, {"pelto-sarn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one suite, so leftovers of the previous row would distort the next.
    fs::remove_all(suite_.apps_dir());
    fs::create_directories(suite_.apps_dir());
    c.arrange();
    install::swap::recover_app(suite_, "pelto-sarn");
    EXPECT_EQ(util::read_file(app_ / "VERSION").value_or("<none>"), c.version.value_or("<none>"));
    EXPECT_EQ(util::read_file(app_ / ".env").value_or("<none>"), c.env.value_or("<none>"));
    EXPECT_EQ(names_in(suite_.apps_dir()), c.apps);
  }
}

// For this app the swaps happen per version, so the leftovers lie inside the versions folder and
// each version is settled by itself.
TEST_F(SwapTest, RecoveryOfTheConnectorLooksAtItsVersionFolders) {
  const fs::path app = suite_.app_dir("pelto-bravik");
  const fs::path versions = suite_.versions_dir("pelto-bravik");
  // Three states at once: 1.0.0 has only its aside copy and returns, 2.0.0 has only a discarded
  // copy and vanishes, and 3.0.0 is in place, so its aside copy "3-velho" is deleted.
  release(install::swap::aside_of(versions / "1.0.0"), "1");
  release(install::swap::discarded_of(versions / "2.0.0"), "2");
  release(versions / "3.0.0", "3");
  release(install::swap::aside_of(versions / "3.0.0"), "3-velho");
  install::swap::recover_app(suite_, "pelto-bravik");
  EXPECT_EQ(names_in(versions), (std::set<std::string>{"1.0.0", "3.0.0"}));
  EXPECT_EQ(read_text(versions / "1.0.0" / "VERSION"), "1");
  EXPECT_EQ(read_text(versions / "3.0.0" / "VERSION"), "3");

  // An earlier launcher's move to version folders, cut short once the flat folder had left.
  fs::remove_all(suite_.apps_dir());
  // With no app folder present, the flat release under previous_dir is the only copy left and has
  // to become the app folder again.
  release(suite_.previous_dir("pelto-bravik"), "plano");
  install::swap::recover_app(suite_, "pelto-bravik");
  EXPECT_EQ(read_text(app / "VERSION"), "plano");
  EXPECT_EQ(names_in(suite_.apps_dir()), (std::set<std::string>{"pelto-bravik"}));
}

// The file current says which version runs, and the marker beside it should describe that same
// version. When a crash separates them, recovery copies the marker from the folder that current
// names, but only if that marker names the same version.
TEST_F(SwapTest, RecoveryOfTheConnectorGivesItTheReleaseMarkerOfTheVersionCurrentNames) {
  using install::marker::ReleaseMarker;
  const fs::path app = suite_.app_dir("pelto-bravik");
  const fs::path versions = suite_.versions_dir("pelto-bravik");
  // Id and timestamp both derive from the version: "2.0.0" gives "rel-2.0.0" and day 02. Comparing
  // whole markers therefore reveals a mixture of two releases.
  const auto marker = [](const std::string& version) {
    return ReleaseMarker{"pelto-bravik", version, "rel-" + version,
                         "2026-01-0" + version.substr(0, 1) + "T00:00:00+00:00"};
  };
  struct Case {
    const char* what;
    std::optional<std::string> current;
    std::optional<std::string> beside;      // the version of the marker beside the pointers
    std::optional<std::string> in_current;  // the version of the marker in versions/<current>
    std::optional<std::string> expected;    // the version of the marker beside the pointers afterwards
  };
  // In the sixth row current says 1.0.0 but the marker in that folder says 3.0.0; it is not
  // believed, and the 2.0.0 marker beside the pointers stays.
  const Case cases[] = {
      {"cut short after current named the new version", "2.0.0", "1.0.0", "2.0.0", "2.0.0"},
      {"a rollback cut short after current named the old version", "1.0.0", "2.0.0", "1.0.0", "1.0.0"},
      {"a first install cut short before its marker", "2.0.0", std::nullopt, "2.0.0", "2.0.0"},
      {"the two agree", "2.0.0", "2.0.0", "2.0.0", "2.0.0"},
      {"a version folder without a marker tells nothing", "1.0.0", "2.0.0", std::nullopt, "2.0.0"},
      {"a version folder whose marker names another version tells nothing", "1.0.0", "2.0.0", "3.0.0", "2.0.0"},
      {"an install from before the version folders keeps its marker", std::nullopt, "1.0.0", std::nullopt, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(suite_.apps_dir());
    fs::create_directories(app);
    // Both version folders exist in every row, without a marker at first; only the one that
    // current names may receive one below.
    for (const std::string version : {"1.0.0", "2.0.0"}) {
      release(versions / version, version);
    }
    if (c.current) {
      util::write_file(app / "current", *c.current).value();
      fs::remove(versions / *c.current / ReleaseMarker::kFileName);
      if (c.in_current) {
        ASSERT_THAT(ReleaseMarker::write(versions / *c.current, marker(*c.in_current)), IsOk());
      }
    }
    if (c.beside) {
      ASSERT_THAT(ReleaseMarker::write(app, marker(*c.beside)), IsOk());
    }
    install::swap::recover_app(suite_, "pelto-bravik");
    const auto after = ReleaseMarker::read(app);
    EXPECT_EQ(after, c.expected ? std::optional(marker(*c.expected)) : std::nullopt);
  }
}

// The handle owns the old release. The inner scopes matter, because what happens to that folder is
// settled when the handle is destroyed.
TEST_F(SwapTest, ReplaceHoldsTheOldVersionAsideUntilItIsDroppedOrPutBack) {
  const fs::path incoming = dir_.path() / "novo";
  // Rebuilds both sides before each scenario, since a successful replace consumes the incoming
  // folder.
  const auto fresh = [&] {
    fs::remove_all(suite_.apps_dir());
    release(app_, "1");
    release(incoming, "2");
  };

  fresh();
  {
    auto old = install::swap::replace(app_, incoming);
    ASSERT_THAT(old, IsOk());
    // The outer check says that the swap worked; this one says that there was an old release to
    // hold.
    ASSERT_TRUE(*old);
    EXPECT_EQ(read_text(app_ / "VERSION"), "2");
    EXPECT_FALSE(fs::exists(incoming));
    // Recovery leaves a copy that an install of this process holds.
    install::swap::recover_app(suite_, "pelto-sarn");
    EXPECT_EQ(read_text(install::swap::aside_of(app_) / "VERSION"), "1");
    ASSERT_TRUE(old->put_back().has_value());
    EXPECT_EQ(read_text(app_ / "VERSION"), "1");
    // Putting back must also clear away version 2, leaving neither an aside nor a discarded
    // folder.
    EXPECT_EQ(names_in(suite_.apps_dir()), (std::set<std::string>{"pelto-sarn"}));
  }

  fresh();
  {
    auto old = install::swap::replace(app_, incoming);
    ASSERT_TRUE(old.has_value());
  }  // dropped: the new version stays alone
  EXPECT_EQ(read_text(app_ / "VERSION"), "2");
  EXPECT_EQ(names_in(suite_.apps_dir()), (std::set<std::string>{"pelto-sarn"}));

  fresh();
  {
    auto old = install::swap::replace(app_, incoming);
    ASSERT_TRUE(old.has_value());
    // Moves the held release out of reach of the handle's cleanup, so it is still there after the
    // scope ends.
    old->keep_as(suite_.apps_dir() / "guardado");
  }
  EXPECT_EQ(names_in(suite_.apps_dir()), (std::set<std::string>{"guardado", "pelto-sarn"}));

  // A failed move leaves both where they were.
  fresh();
  // Without an incoming folder the second move cannot succeed, so the old release must be back at
  // its own path when replace returns.
  fs::remove_all(incoming);
  const auto failed = install::swap::replace(app_, incoming);
  EXPECT_THAT(failed, FailsWith(IsKind<install::InstallError::Io>()));
  EXPECT_EQ(read_text(app_ / "VERSION"), "1");
  EXPECT_EQ(names_in(suite_.apps_dir()), (std::set<std::string>{"pelto-sarn"}));

  // A first install: nothing to hold.
  fs::remove_all(suite_.apps_dir());
  fs::create_directories(suite_.apps_dir());
  release(incoming, "2");
  const auto first = install::swap::replace(app_, incoming);
  ASSERT_TRUE(first.has_value());
  // Success with an empty handle: the new release is in, and there is nothing to put back.
  EXPECT_FALSE(*first);
  EXPECT_EQ(read_text(app_ / "VERSION"), "2");
}

}  // namespace
