// Process restart replaces the running program with a new start of its executable.
#include "framework/app.h"
#include "framework/app_harness.h"
#include "support/gui/child.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using framework_test::AppHarness;
using namespace std::chrono_literals;

// Runs in the child process only, from a copy of this program: puts the "new version"
// (PELTO_TEST_NEW_VERSION) over its own file when the page is about to ask for the restart, as
// an update would have, and lets the page ask.
TEST(Restart, DISABLED_Child) {
  AppHarness harness("restart", "index.html?scenario=restart");
  harness.builder().plugin(framework::Extension::Process);
  harness.command("before_restart", [](const framework::AppHandle&, framework::Invoke& invoke) {
    std::error_code ec;
    std::filesystem::rename(std::getenv("PELTO_TEST_NEW_VERSION"), std::filesystem::read_symlink("/proc/self/exe"), ec);
    if (ec) {
      invoke.reply.reject(ec.message());
      return;
    }
    invoke.reply.resolve(nullptr);
  });
  harness.run([&](const framework::AppHandle&) {
    ASSERT_TRUE(harness.report("restart"));
    // The restart replaces the process long before.
    std::this_thread::sleep_for(testing_support::patient(testing_support::kPatience));
  });
  ADD_FAILURE() << "the process was not replaced";
}

// The restart runs the program's own file as it is now, the new version an update put there; a
// program that the environment names (APPIMAGE) is not run.
TEST(Restart, ExecsTheProgramInPlaceAfterFreeingTheBusName) {
  testing_support::TempDir dir;
  const auto program = dir.path() / "pelto-launcher";
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), program);
  // The "new version": records its process id and whether the old one still holds the name.
  const auto new_version = dir.path() / "pelto-launcher.nova";
  const auto marker = dir.path() / "marker";
  std::ofstream(new_version) << "#!/bin/sh\n"
                             << "echo $$ > '" << marker.string() << ".tmp'\n"
                             << "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                                "--method org.freedesktop.DBus.NameHasOwner com.usepelto.test.restart >> '"
                             << marker.string() << ".tmp'\n"
                             << "mv '" << marker.string() << ".tmp' '" << marker.string() << "'\n";
  std::filesystem::permissions(new_version, std::filesystem::perms::owner_all);
  const auto other = dir.path() / "outro-programa";
  std::ofstream(other) << "#!/bin/sh\ntouch '" << (dir.path() / "outro-rodou").string() << "'\n";
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);

  testing_support::Child child(
      {program.string(), "--gtest_filter=Restart.DISABLED_Child", "--gtest_also_run_disabled_tests"},
      {{"PELTO_TEST_NEW_VERSION", new_version.string()}, {"APPIMAGE", other.string()}}, dir.path() / "child.log");
  EXPECT_EQ(child.wait(2 * testing_support::kPatience), 0) << testing_support::read_text(dir.path() / "child.log");
  const auto lines = testing_support::lines_of(testing_support::read_text(marker));
  ASSERT_EQ(lines.size(), 2u) << testing_support::read_text(dir.path() / "child.log");
  EXPECT_EQ(lines[0], std::to_string(child.pid()));
  EXPECT_EQ(lines[1], "(false,)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outro-rodou"));
}

}  // namespace
