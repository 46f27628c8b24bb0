#include "install/process.h"

#include "support/matchers.h"
#include "support/node_app.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using install::InstallError;
using install::process::run_with_options;
using install::process::RunOptions;
using install::process::RunOutput;
using testing::Eq;
using testing::StartsWith;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;

install::Result<RunOutput> sh(const std::string& script, RunOptions options = {},
                              std::uint64_t timeout_ms = testing_support::patient_ms()) {
  return run_with_options("/bin/sh", {"-c", script}, options, timeout_ms);
}

TEST(RunWithOptions, CollectsSeveralMegabytesFromBothPipes) {
  const auto out = sh("head -c 5000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2").value();
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_text, std::string(5000000, 'a'));
  EXPECT_EQ(out.stderr_text, std::string(3000000, 'b'));
}

TEST(RunWithOptions, FeedsInputWhileReadingOutput) {
  // `cat` echoes everything back: with 4 MB each way, writing the input before reading
  // would block on the full output pipe.
  RunOptions options;
  options.stdin_bytes = std::string(4 << 20, 'x');
  const auto out = run_with_options("cat", {}, options, testing_support::patient_ms()).value();
  EXPECT_EQ(out.stdout_text.size(), static_cast<std::size_t>(4 << 20));

  const auto silent = sh("cat").value();  // no input: /dev/null
  EXPECT_EQ(silent.stdout_text, "");
}

TEST(RunWithOptions, PassesEnvironmentWorkingFolderAndArguments) {
  testing_support::TempDir dir;
  RunOptions options;
  options.env = {{"PELTO_A", "1"}, {"PELTO_A", "2"}, {"PELTO_B", "b c"}};
  options.cwd = dir.path();
  const auto out = run_with_options("/bin/sh", {"-c", "echo \"$PELTO_A|$PELTO_B|$(pwd)|$0\"", "arg zero"}, options,
                                    testing_support::patient_ms())
                       .value();
  EXPECT_EQ(out.stdout_text, "2|b c|" + dir.path().string() + "|arg zero\n");
}

TEST(RunWithOptions, KillsTheChildAndItsGroupAtTheDeadline) {
  testing_support::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto started = std::chrono::steady_clock::now();
  const auto result = sh("sleep 120 & echo $! > " + pid_file.string() + "; wait", {}, 1000);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(result, FailsWith(InstallError::step("/bin/sh", "excedeu 1000 ms e foi encerrado")));
  EXPECT_LT(took, testing_support::patient(std::chrono::seconds(10))) << "the runner waited for the child's own end";
  const pid_t grandchild = std::stoi(util::read_file(pid_file).value());
  EXPECT_TRUE(testing_support::eventually_gone(grandchild));
}

TEST(RunWithOptions, AChildThatExitedIsJudgedByItsOwnStatusAndItsGroupIsNeverSignalledOnceReaped) {
  // The child exits 0 at once; a grandchild in a session of its own holds its pipes until
  // long after the deadline.
  testing_support::TempDir dir;
  const auto child_file = dir.path() / "child";
  const auto grandchild_file = dir.path() / "grandchild";
  const std::string script =
      "echo $$ > " + child_file.string() + "; setsid sleep 600 & echo $! > " + grandchild_file.string() + "; exit 0";

  // Should the runner reap the child while it waits, its pid is handed at once to an
  // unrelated process that leads a group of that id: the runner must never signal it.
  std::atomic<bool> finished = false;
  std::optional<pid_t> unrelated;
  std::jthread reuser([&] {
    pid_t child = 0;
    while (!finished && child == 0) {
      child = std::atoi(util::read_file(child_file).value_or("0").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (!finished) {
      if (!std::filesystem::exists("/proc/" + std::to_string(child))) {
        unrelated = testing_support::start_leader_with_pid(child);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Long enough for the pid to be handed on while the runner waits, on a loaded machine too.
  const auto result = sh(script, {}, testing_support::patient_ms(std::chrono::milliseconds(1500)));
  finished = true;
  reuser.join();

  if (unrelated) {
    // Ended by the test's own SIGTERM, not by an earlier SIGKILL of the runner.
    ::kill(*unrelated, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(*unrelated, &status, 0), *unrelated);
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the group of a reaped child was signalled";
  }
  const pid_t grandchild = std::stoi(util::read_file(grandchild_file).value());
  EXPECT_FALSE(testing_support::signalled_or_gone(grandchild)) << "a process of another session was signalled";
  ::kill(grandchild, SIGKILL);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->code, 0);
}

TEST(RunWithOptions, AHugeTimeoutSaturates) {
  const auto out = sh("echo ok", {}, UINT64_MAX).value();
  EXPECT_EQ(out.stdout_text, "ok\n");
}

TEST(RunWithOptions, AMissingProgramFailsToStart) {
  const auto result = run_with_options("/nonexistent/pelto-tool", {}, {}, testing_support::patient_ms());
  EXPECT_THAT(result, FailsWith(InstallError::step("/nonexistent/pelto-tool",
                                                   "não foi possível iniciar: No such file or directory")));
  const auto on_path = run_with_options("pelto-no-such-program", {}, {}, testing_support::patient_ms());
  EXPECT_THAT(on_path, FailsWithText(StartsWith("passo pelto-no-such-program falhou: não foi possível iniciar: ")));
}

TEST(RunWithOptions, ChildrenStartWithDefaultSignalsAndNoLauncherDescriptors) {
  // An ignored SIGPIPE in the launcher must not reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  const auto out = sh("grep SigIgn /proc/self/status; ls /proc/self/fd | wc -l").value();
  sigaction(SIGPIPE, &old, nullptr);
  const auto ignored = std::stoull(out.stdout_text.substr(out.stdout_text.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << out.stdout_text;
  // 0, 1, 2 and the descriptor `ls` opens for the listing.
  EXPECT_TRUE(out.stdout_text.ends_with("\n4\n")) << out.stdout_text;
}

TEST(RunWithOptions, LongOutputDecodesAsAWhole) {
  // Sequences of two, three and four bytes, valid and cut short, in patterns whose lengths
  // share no factor with the sizes the output is read in, so that they straddle every kind of
  // boundary.
  const std::string patterns[] = {
      "a\xC3\xA7\xC3\xA3o \xE2\x82\xAC\xF0\x9F\x98\x80\n",
      "\xF0\x9F\x98\xE2\x82x\xC3\xFF\xED\xA0\x80\xF4\x90\x80\x80y",
  };
  testing_support::TempDir dir;
  for (const auto& pattern : patterns) {
    std::string bytes;
    while (bytes.size() < (3 << 20)) {
      bytes += pattern;
    }
    util::write_file(dir.path() / "saida", bytes).value();
    const auto out =
        run_with_options("cat", {(dir.path() / "saida").string()}, {}, testing_support::patient_ms()).value();
    const std::string expected = util::utf8_lossy(bytes);
    const auto differ = std::mismatch(out.stdout_text.begin(), out.stdout_text.end(), expected.begin(), expected.end());
    EXPECT_TRUE(differ.first == out.stdout_text.end() && differ.second == expected.end())
        << testing::PrintToString(pattern) << " differs at byte " << (differ.second - expected.begin()) << " of "
        << expected.size();
  }
}

TEST(RunWithOptions, InvalidUtf8BecomesReplacementCharacters) {
  const auto out = sh("printf 'a\\377b'; printf '\\300' >&2").value();
  EXPECT_EQ(out.stdout_text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(out.stderr_text, "\xEF\xBF\xBD");
}

TEST(RequireSuccess, ReportsStatusAndLastMeaningfulLine) {
  struct Case {
    const char* script;
    const char* message;  // nullptr: success
  };
  const Case cases[] = {
      {"exit 0", nullptr},
      {"echo first >&2; echo last >&2; exit 3", "passo initdb falhou: código Some(3): last"},
      {"printf 'real\\n\\n   \\n\\t\\n' >&2; exit 1", "passo initdb falhou: código Some(1): real"},
      {"printf '  spaced  \\r\\n' >&2; exit 1", "passo initdb falhou: código Some(1):   spaced  "},
      {"printf '  \\n\\n' >&2; exit 2", "passo initdb falhou: código Some(2): sem saída de erro"},
      {"exit 4", "passo initdb falhou: código Some(4): sem saída de erro"},
      {"echo dying >&2; kill -TERM $$", "passo initdb falhou: código None: dying"},
  };
  for (const auto& c : cases) {
    auto output = sh(c.script).value();
    const auto checked = install::process::require_success("initdb", std::move(output));
    if (c.message == nullptr) {
      EXPECT_TRUE(checked.has_value()) << c.script;
    } else {
      EXPECT_THAT(checked, FailsWithText(Eq(c.message))) << c.script;
    }
  }
}

TEST(RunWithOptions, ASignalLeavesTheCodeAbsent) {
  const auto out = sh("kill -TERM $$").value();
  EXPECT_EQ(out.code, std::nullopt);
}

// From now on fcntl(F_SETFL) fails with EPERM on the calling thread and in the children it starts,
// as a kernel that refuses it would make it fail; other threads are not affected. False when the
// filter cannot be installed here.
bool refuse_set_file_flags_on_this_thread() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
      // The low half of the command argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETFL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without the flag set on every thread (TSYNC), a filter binds the calling thread alone.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(RunWithOptions, PipesThatCannotBeMadeNonBlockingFailTheRunBeforeAnythingStarts) {
  // A blocking pipe would hold the run in a read until the child writes or ends, past any
  // deadline.
  std::promise<std::optional<install::Result<RunOutput>>> answer;
  auto answered = answer.get_future();
  std::thread runner([&answer] {
    if (!refuse_set_file_flags_on_this_thread()) {
      answer.set_value(std::nullopt);
      return;
    }
    answer.set_value(run_with_options("sleep", {"600"}, {}, 200));
  });
  const bool in_time =
      answered.wait_for(testing_support::patient(std::chrono::seconds(10))) == std::future_status::ready;
  if (!in_time) {
    for (const pid_t child : testing_support::child_processes()) {
      ::kill(child, SIGKILL);
    }
  }
  runner.join();
  ASSERT_TRUE(in_time) << "the run waited on a blocking pipe past its deadline";
  const auto result = answered.get();
  if (!result) {
    GTEST_SKIP() << "no seccomp filter here";
  }
  EXPECT_THAT(*result, FailsWith(InstallError::io(std::make_error_code(std::errc::operation_not_permitted))));
  EXPECT_TRUE(testing_support::child_processes().empty());
}

}  // namespace
