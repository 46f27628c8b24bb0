#pragma once

#include <functional>
#include <initializer_list>

// Cutting work short at an exact point: a kill -9 that lands just before a given system call,
// where a kill after a delay lands wherever the machine's speed puts it.
namespace testing_support {

// The system calls that rename a file or folder.
inline constexpr std::initializer_list<long> kRenameCalls = {82 /* rename */, 264 /* renameat */, 316 /* renameat2 */};

enum class CutShort {
  killed,    // killed with SIGKILL on entry to the call, before the kernel carried it out
  finished,  // made fewer such calls and ended with status 0
  failed,    // ended otherwise, or could not be traced (the test then fails)
};

// Runs `work` in a child process traced by the calling one and kills the child on entry to its
// `nth` (from 0) call of one of `calls` (x86-64 numbers), as a power cut there would. The child
// ends with `_exit(0)` when `work` returns; `work` may `_exit` itself. Only the child's first
// thread is watched. Blocks until the child has ended and been reaped.
CutShort run_killed_at_syscall(const std::function<void()>& work, std::initializer_list<long> calls, int nth);

// `run_killed_at_syscall` at each call in turn (nth = 0, 1, ...) until `work` runs to its end,
// with `prepare` before every run and `check` (given the nth, or -1 for the run that finished)
// after it. Fails the test when a run neither was killed nor finished. Returns how many calls
// were cut.
int kill_at_each_syscall(const std::function<void()>& prepare, const std::function<void()>& work,
                         std::initializer_list<long> calls, const std::function<void(int)>& check);

}  // namespace testing_support
