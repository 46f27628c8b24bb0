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

// Runs in the child process only: the page asks for a restart.
TEST(Restart, DISABLED_Child) {
  AppHarness harness("restart", "index.html?scenario=restart");
  harness.builder().plugin(framework::Extension::Process);
  harness.run([&](const framework::AppHandle&) {
    ASSERT_TRUE(harness.report("restart"));
    // The restart replaces the process long before.
    std::this_thread::sleep_for(testing_support::patient(testing_support::kPatience));
  });
  ADD_FAILURE() << "the process was not replaced";
}

TEST(Restart, ExecsTheProgramInPlaceAfterFreeingTheBusName) {
  testing_support::TempDir dir;
  // The "new version": records its process id and whether the old one still holds the name.
  const auto program = dir.path() / "pelto-launcher";
  const auto marker = dir.path() / "marker";
  std::ofstream(program) << "#!/bin/sh\n"
                         << "echo $$ > '" << marker.string() << ".tmp'\n"
                         << "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                            "--method org.freedesktop.DBus.NameHasOwner com.usepelto.test.restart >> '"
                         << marker.string() << ".tmp'\n"
                         << "mv '" << marker.string() << ".tmp' '" << marker.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testing_support::Child child({self, "--gtest_filter=Restart.DISABLED_Child", "--gtest_also_run_disabled_tests"},
                               {{"APPIMAGE", program.string()}}, dir.path() / "child.log");
  EXPECT_EQ(child.wait(2 * testing_support::kPatience), 0) << testing_support::read_text(dir.path() / "child.log");
  const auto lines = testing_support::lines_of(testing_support::read_text(marker));
  ASSERT_EQ(lines.size(), 2u) << testing_support::read_text(dir.path() / "child.log");
  EXPECT_EQ(lines[0], std::to_string(child.pid()));
  EXPECT_EQ(lines[1], "(false,)");
}

}  // namespace
