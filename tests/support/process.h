#pragma once

#include <sys/types.h>

#include <optional>

namespace testing_support {

// The process exists and has not ended, as opposed to gone or a zombie waiting for whoever
// adopted it.
bool process_alive(pid_t pid);

// Waits up to two seconds for `pid` to stop being alive; true when it did.
bool eventually_gone(pid_t pid);

// Starts `sleep 600` as the leader of a new session with the pid `wanted`, by setting the
// kernel's last handed-out pid just below it: the way to make a pid that was just freed pass
// to an unrelated process. Nothing when `wanted` is still taken, went to another process
// first, or the setting cannot be written (it needs root).
std::optional<pid_t> start_leader_with_pid(pid_t wanted);

}  // namespace testing_support
