#pragma once

#include <sys/types.h>

namespace testing_support {

// The process exists and has not ended, as opposed to gone or a zombie waiting for whoever
// adopted it.
bool process_alive(pid_t pid);

// Waits up to two seconds for `pid` to stop being alive; true when it did.
bool eventually_gone(pid_t pid);

}  // namespace testing_support
