#pragma once

namespace shell {

// The program: assembles the application (the five framework extensions, the shared state,
// the start-up hook, the window-event handler and the command dispatcher), builds the
// application context on a thread with an 8 MiB stack, and runs the event loop on the calling
// thread until the program ends. Never returns: the process ends with the loop's status, or
// with status 101 when the context thread cannot be created, the context cannot be built or
// the application cannot be built.
[[noreturn]] void run();

}  // namespace shell
