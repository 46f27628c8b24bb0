#pragma once

#include <functional>

namespace framework::detail {

// Marks the calling thread as the UI thread (the one that runs the event loop).
void set_ui_thread();
bool on_ui_thread();

// Runs `work` on the UI thread: at once when called there, otherwise from an idle source of the
// default main context, without waiting for it. What `work` throws is swallowed there.
void run_on_ui(std::function<void()> work);

}  // namespace framework::detail
