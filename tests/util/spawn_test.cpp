/*
 * Starts real child processes and checks how they are set up, how failures to start are reported,
 * and how their end is noticed and collected. Children report through files or are inspected from
 * outside through /proc and the process functions. Much of it turns on the gap between a child
 * having ended and being reaped: until it is reaped it stays a zombie, its pid can't be given to
 * another process, and its exit status waits for whoever collects it. Tests that can't know when
 * something happens wait for a condition instead of a fixed time.
 */
#include "util/spawn.h"

#include "support/node_app.h"
#include "support/panics.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/fd.h"
#include "util/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::eventually;
using testing_support::read_text;

// A command that runs `script` in /bin/sh with its output into `report`.
util::ChildSpec shell(const std::string& script, int report) {
  // The descriptor belongs to the caller, who has to keep it open until the child has been
  // started.
  util::ChildSpec command;
  command.argv = {"/bin/sh", "-c", script};
  command.out = util::Stream::descriptor(report);
  return command;
}

// A command of `argv` and nothing else, changed by `adjust`.
util::ChildSpec command_of(std::vector<std::string> argv,
                           const std::function<void(util::ChildSpec&)>& adjust = nullptr) {
  // Starts from a default command, so a test spells out just the settings it is about; without
  // `adjust` the defaults stand.
  util::ChildSpec command;
  command.argv = std::move(argv);
  if (adjust) {
    adjust(command);
  }
  return command;
}

// The child's state letter in /proc, '?' once it is gone.
char state_of(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces or parentheses, so the search runs from the
  // end. In "12 (sh) Z 1" the last ')' is at index 6 and the letter two further on, at 8. A
  // missing file reads as empty text, finds no ')' and gives '?'.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// Ended but unreaped children are still children of this process, so the tests take a false answer
// after the end as proof of the reaping.
bool is_child(pid_t pid) {
  const auto children = testing_support::child_processes();
  return std::ranges::find(children, pid) != children.end();
}

TEST(Spawn, StartsTheChildAsTheCommandSays) {
  testing_support::TempDir dir;
  fs::create_directory(dir.path() / "pasta");
  struct Case {
    const char* what;
    std::string script;
    std::function<void(util::ChildSpec&)> adjust;
    std::string expected;
  };
  // The environment case sets A to 1, B to 2 and A to 3, so the script prints "3-2". In the cases
  // that change argv[0], `echo $0` shows which name the shell was given, apart from which program
  // was run.
  const Case cases[] = {
      {"the input is /dev/null unless said otherwise", "readlink /proc/$$/fd/0", nullptr, "/dev/null\n"},
      {"the environment gets the pairs on top, the last one winning", "echo \"$A-$B\"",
       [](util::ChildSpec& c) {
         c.env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
       },
       "3-2\n"},
      {"the working folder", "pwd", [&](util::ChildSpec& c) { c.cwd = dir.path() / "pasta"; },
       (dir.path() / "pasta").string() + "\n"},
      {"the program is looked up on PATH when asked", "echo $0",
       [](util::ChildSpec& c) {
         c.argv[0] = "sh";
         c.search_path = true;
       },
       "sh\n"},
      {"the program may differ from argv[0]", "echo $0",
       [](util::ChildSpec& c) {
         c.argv[0] = "outro-nome";
         c.program = "/bin/sh";
       },
       "outro-nome\n"},
      {"the error stream may be a descriptor too", "echo erro >&2",
       [](util::ChildSpec& c) {
         // The descriptor has to be copied to `err` before `out` is replaced; the other way round
         // both streams would end up null and the report empty.
         c.err = c.out;
         c.out = util::Stream::null();
       },
       "erro\n"},
  };
  for (const Case& c : cases) {
    const fs::path report = dir.path() / "report";
    // O_TRUNC removes the previous case's output from the shared report. O_CLOEXEC keeps this
    // descriptor itself out of the child, which should get it as a standard stream.
    util::UniqueFd out(::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    util::ChildSpec command = shell(c.script, out.get());
    if (c.adjust) {
      // Runs after shell() has filled in the command, so a case can override the program, the
      // arguments or the streams.
      c.adjust(command);
    }
    auto child = util::spawn(command);
    ASSERT_TRUE(child.has_value()) << c.what << ": " << child.error().message();
    // The report is read after the child has ended; earlier it might be incomplete.
    const auto status = child->reap();
    ASSERT_TRUE(status.has_value()) << c.what;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.what;
    EXPECT_EQ(read_text(report), c.expected) << c.what;
  }
}

TEST(Spawn, TheChildLeadsAProcessGroupOrASessionOfItsOwn) {
  struct Case {
    const char* what;
    bool new_session;
    bool leads_session;
  };
  const Case cases[] = {
      {"a process group of its own in the launcher's session", false, false},
      {"a new session, which it leads", true, true},
  };
  for (const Case& c : cases) {
    auto child = util::spawn(
        command_of({"/bin/sleep", "600"}, [&](util::ChildSpec& command) { command.new_session = c.new_session; }));
    ASSERT_TRUE(child.has_value()) << c.what;
    // Holds in both cases, because a session leader also leads a process group. The session is
    // what tells them apart: it is either the child's own pid or the one this process is in.
    EXPECT_EQ(::getpgid(child->pid()), child->pid()) << c.what;
    EXPECT_EQ(::getsid(child->pid()), c.leads_session ? child->pid() : ::getsid(0)) << c.what;
  }
}

TEST(Spawn, ChildrenGetDefaultSignalsAndNoLauncherDescriptor) {
  testing_support::TempDir dir;
  const fs::path report = dir.path() / "report";
  util::UniqueFd out(::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A descriptor the launcher forgot to mark close-on-exec, and an ignored SIGPIPE.
  util::UniqueFd leak(::open((dir.path() / "leak-probe").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(out && leak);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  // An ignored signal stays ignored across exec, so the child would inherit this unless spawn
  // resets it.
  sigaction(SIGPIPE, &ignore, &old);
  auto child = util::spawn(shell("ls -l /proc/$$/fd; grep SigIgn /proc/$$/status", out.get()));
  // Put back before the assertions, which leave the test on failure and would otherwise leave
  // SIGPIPE ignored for the tests that follow.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->reap().has_value());
  const std::string text = read_text(report);
  // `ls -l` prints the target of each descriptor link, so an inherited descriptor would show up by
  // its file name.
  EXPECT_THAT(text, Not(HasSubstr("leak-probe")));
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. The 7 skips "SigIgn:", and
  // stoull skips the whitespace after it. SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
  const auto ignored = std::stoull(text.substr(text.find("SigIgn:") + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << text;
}

TEST(Spawn, FailsWithTheErrorOfTheStepThatFailedAndStartsNothing) {
  struct Case {
    const char* what;
    util::ChildSpec command;
    std::errc expected;
  };
  // These failures happen at different stages, some as late as the exec of the program, yet they
  // must come back from spawn() itself as an error code, not as the exit status of a child.
  const Case cases[] = {
      {"no arguments", command_of({}), std::errc::invalid_argument},
      {"a missing program", command_of({"/nao/existe"}), std::errc::no_such_file_or_directory},
      {"a bare name not looked up on PATH", command_of({"sh", "-c", "true"}), std::errc::no_such_file_or_directory},
      {"a missing working folder", command_of({"/bin/true"}, [](util::ChildSpec& c) { c.cwd = "/nao/existe"; }),
       std::errc::no_such_file_or_directory},
      {"a descriptor that is not open",
       command_of({"/bin/true"}, [](util::ChildSpec& c) { c.out = util::Stream::descriptor(9999); }),
       std::errc::bad_file_descriptor},
  };
  for (const Case& c : cases) {
    const auto child = util::spawn(c.command);
    ASSERT_FALSE(child.has_value()) << c.what;
    EXPECT_EQ(child.error(), std::make_error_code(c.expected)) << c.what;
  }
  // A failed start must not leave a child behind, not even an ended one waiting to be reaped.
  EXPECT_TRUE(testing_support::child_processes().empty());
}

TEST(Child, WaitEndedUntilTellsWhetherTheChildEndedByTheDeadline) {
  auto sleeper = util::spawn(command_of({"/bin/sleep", "600"}));
  ASSERT_TRUE(sleeper.has_value());
  // The child sleeps for ten minutes, so the deadline passes first. The check after it shows that
  // running out of time does not end the child.
  EXPECT_EQ(sleeper->wait_ended_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)), false);
  EXPECT_TRUE(testing_support::process_alive(sleeper->pid()));

  auto quick = util::spawn(command_of({"/bin/true"}));
  ASSERT_TRUE(quick.has_value());
  const auto deadline = std::chrono::steady_clock::now() + testing_support::patient(testing_support::kPatience);
  EXPECT_EQ(quick->wait_ended_until(deadline), true);
  // Ended but not reaped: its pid still belongs to it.
  EXPECT_EQ(state_of(quick->pid()), 'Z');
  const auto status = quick->reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
}

TEST(ReapInBackground, RunsTheEndHookWhileTheChildIsUnreapedThenReapsIt) {
  auto child = util::spawn(command_of({"/bin/true"}));
  ASSERT_TRUE(child.has_value());
  // Copied first, because the handle is empty once the reaper has taken the child.
  const pid_t pid = child->pid();
  // Atomic because the hook runs in the background while this thread polls; 0 means it has not run
  // yet.
  std::atomic<char> state_at_end{0};
  ASSERT_TRUE(util::reap_in_background(*child, [&] { state_at_end = state_of(pid); }).has_value());
  EXPECT_FALSE(*child) << "the reaper took the child";
  // Waits for both the hook and the reaping. The hook refers to variables of this test, so the
  // test must not end before it has run.
  EXPECT_TRUE(eventually([&] { return state_at_end != 0 && !is_child(pid); }));
  EXPECT_EQ(state_at_end.load(), 'Z');
}

TEST(ReapWhenEnded, AnEndHookThatThrowsIsReportedAndTheChildReapedAllTheSame) {
  testing_support::RecordedPanics panics;
  auto child = util::spawn(command_of({"/bin/true"}));
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  util::reap_when_ended(std::move(*child), [] { throw std::runtime_error("falhou"); });
  // Checked without waiting: unlike the background version, reap_when_ended returns after the
  // child has been reaped, even though its hook threw.
  EXPECT_FALSE(is_child(pid));
  EXPECT_THAT(panics.messages(), ::testing::ElementsAre("erro inesperado: falhou"));
}

TEST(SpawnDetached, LeavesNoZombieAndReapsOnlyItsOwnChild) {
  testing_support::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // Another child of the launcher ends meanwhile; its exit status must stay for its own waiter.
  auto other = util::spawn(command_of({"/bin/sh", "-c", "exit 7"}));
  ASSERT_TRUE(other.has_value());
  // Waits for the end without reaping, so the status 7 is still there to be taken. Code that
  // waited for just any child, instead of its own, could take it by mistake.
  ASSERT_TRUE(other->wait_ended().has_value());

  // The script receives the path as $0 and writes its pid to a temporary name before renaming it.
  // The file therefore appears with its content complete, and the stoi below can't meet an empty
  // one.
  ASSERT_TRUE(util::spawn_detached(
                  command_of({"/bin/sh", "-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"", pid_file.string()}))
                  .has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  const pid_t detached = std::stoi(read_text(pid_file));
  EXPECT_TRUE(eventually([&] { return !is_child(detached); })) << "the detached child was not reaped";

  // Succeeds just if nobody else collected this child while the detached one was being reaped.
  const auto status = other->reap();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

TEST(SpawnDetached, FailsLikeSpawnWhenTheChildCannotStart) {
  // Nobody waits for a detached child, so a program that can't be started has to be reported by
  // this call; there is no handle to ask later.
  const auto started = util::spawn_detached(command_of({"/nao/existe"}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
