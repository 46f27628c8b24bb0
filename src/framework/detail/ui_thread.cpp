#include "framework/detail/ui_thread.h"

#include "framework/detail/guard.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace framework::detail {

namespace {

std::atomic<std::thread::id> ui_thread_id;

}  // namespace

void set_ui_thread() { ui_thread_id.store(std::this_thread::get_id()); }

bool on_ui_thread() { return ui_thread_id.load() == std::this_thread::get_id(); }

void run_on_ui(std::function<void()> work) {
  if (on_ui_thread()) {
    guarded("UI", work);
    return;
  }
  // Never g_main_context_invoke from here: between two loop iterations another thread could
  // acquire the context and run the work itself, off the UI thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("UI", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace framework::detail
