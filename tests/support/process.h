#pragma once

#include <sys/types.h>

#include <optional>

namespace testing_support {

// The process exists and has not ended, as opposed to gone or a zombie waiting for whoever
// adopted it. A process whose main thread has ended while another of its threads runs has not.
bool process_alive(pid_t pid);

// True from the moment a signal was sent to `pid`: one waits to be handled, or the process is
// already ending, a zombie, or gone. Where a signal that should not have come would only end
// the process a little later, this tells at once that nothing was sent to it.
bool signalled_or_gone(pid_t pid);

// Waits for `pid` to stop being alive, up to `eventually`'s ceiling; true when it did.
bool eventually_gone(pid_t pid);

// Starts `sleep 600` as the leader of a new session with the pid `wanted`, by setting the
// kernel's last handed-out pid just below it: the way to make a pid that was just freed pass
// to an unrelated process. Nothing when `wanted` is still taken, went to another process
// first, or the setting cannot be written (it needs root).
std::optional<pid_t> start_leader_with_pid(pid_t wanted);

// The user id of an entry of the user database other than the calling process's real user's;
// nothing when the database holds no other.
std::optional<uid_t> another_user_id();

}  // namespace testing_support
