#pragma once

// The framework's inner state. Only the framework's own sources include this header.

#include "framework/app.h"
#include "framework/detail/updater.h"
#include "framework/pool.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace framework::detail {

// The scheme of the application pages, and the one host they are served from.
inline constexpr const char* kScheme = "pelto";
inline constexpr std::string_view kOrigin = "pelto://localhost";

// True when `uri` is one of the application pages: "pelto://localhost/…".
bool is_app_page(std::string_view uri);

// The texts the page gets for calls it may not make.
std::string refused_text(std::string_view operation);      // outside the permission set
std::string unavailable_text(std::string_view operation);  // allowed, but not provided here

struct Core;

// The owner of one reference to a GObject kept beyond the scope that made it; within one scope,
// g_autoptr does the same.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// One window and its web view. Owned by the core; lives until the window is destroyed.
struct WindowImpl {
  Core* core = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;

  Window handle() { return Window(this); }
};

// A tray icon built by `TrayIconBuilder`. Owned by the core until the process ends.
struct TrayImpl {
  Core* core = nullptr;
  std::string id;
  GObjectPtr<GObject> indicator;  // AppIndicator
  GObjectPtr<GtkWidget> menu;     // gtk_widget_destroy before releasing it
  std::filesystem::path icon_file;
  TrayIconBuilder::MenuHandler on_menu;
  TrayIconBuilder::IconHandler on_icon;
  std::vector<std::pair<GtkWidget*, std::string>> items;
};

// An offer of the self-updater, kept under its resource id between check and install.
struct UpdateResource {
  updater::Offer offer;
  std::shared_ptr<updater::Downloaded> downloaded;
};

// Events waiting for the UI thread, taken in batches there.
class EventQueue {
 public:
  // Queues one event; true when the caller must schedule a delivery (none is pending).
  bool push(std::string script_line);
  // Takes every queued line; the next push schedules a new delivery.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool scheduled_ = false;
};

struct Core : std::enable_shared_from_this<Core> {
  // Set up by the builder, read-only once `build` returns.
  std::vector<Extension> extensions;
  std::map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  WindowEventHandler on_window_event;
  CommandHandler on_invoke;
  bool automation = false;
  Context context;
  std::filesystem::path executable;
  std::optional<AutostartManager> autostart;
  BlockingPool pool;

  // UI thread only.
  GObjectPtr<GtkApplication> application;
  GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, std::unique_ptr<WindowImpl>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<TrayImpl>, std::less<>> trays;
  bool started = false;
  int exit_code = 0;

  // Any thread.
  EventQueue events;
  std::mutex updates_mutex;
  std::map<std::uint64_t, UpdateResource> updates;
  std::uint64_t next_rid = 1;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  bool has(Extension extension) const;
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Any thread.
  void emit(std::string_view event, const Json& payload);
  // UI thread: hands queued events to the page of window "main".
  void deliver_events();

  // UI thread: the window from the configuration, with its web view on the start page.
  void create_main_window();
  void window_event(WindowImpl& window, WindowEvent::Kind kind, bool* prevent);
  void window_destroyed(WindowImpl& window);

  // UI thread: a command message from `window`'s page.
  void receive(WindowImpl& window, Invoke invoke);
  // UI thread: a framework operation ("plugin:…") already allowed for the caller.
  void operation(WindowImpl& window, Invoke& invoke);

  updater::Settings updater_settings() const;

  // UI thread: runs the start-up hook once; a failure ends the loop with status 101.
  void run_setup();
};

// UI thread: "activate" of the GTK application: the first one creates the window and runs the
// start-up hook, later ones (another start of the program) bring the window to the front.
void activate(GApplication* application, gpointer core);

// UI thread: destroys the windows and tray icons and drops the handlers and managed states.
void teardown(Core& core);

// The bridge's page scripts.
std::string_view bridge_script();
std::string_view opener_script();

// A reply channel that hands its answer to `reply` (a WebKitScriptMessageReply) on the UI
// thread, as {ok: value} or {err: value}.
Reply page_reply(WebKitScriptMessageReply* reply, JSCContext* context);

// The folder or file chooser for `window`; `done` gets the chosen path(s) or null.
void open_dialog(WindowImpl& window, const Json& options, Reply reply);

}  // namespace framework::detail
