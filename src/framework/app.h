#pragma once

// The webview application framework: one GTK window hosting a WebKitGTK web view that shows
// the application pages from the asset table, named commands from the page with JSON
// arguments and answers, events to the page, a managed-state registry, a start-up hook,
// window-event, tray and menu callbacks, the permission set of the framework's own operations
// and its built-in extensions (URL and folder opening, native dialogs, process restart,
// self-update, start at login).
//
// Threads: the thread that calls `App::run` becomes the UI thread. Members marked "any
// thread" may be called from anywhere and never wait for the UI thread; every other member
// is for the UI thread only. GTK and WebKit types never appear here.

#include "framework/autostart.h"
#include "framework/config.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace framework {

using Json = util::json::Json;

namespace detail {
struct Core;
struct WindowImpl;
}  // namespace detail

// One answer of a command call: success with a JSON value, or failure with a JSON value (in
// this program always a text).
struct Answer {
  bool ok = true;
  Json value;
};

// The answer channel of one command call. Takes exactly one answer, from any thread, and
// hands it to the page through the UI thread's main loop without waiting; an answer given on
// the UI thread reaches the page before the call returns. Move-only. A channel destroyed
// without an answer fails the call with "o comando terminou sem responder", so a page never
// waits forever.
class Reply {
 public:
  // A channel whose answer goes to `deliver` (for tests and for the bridge).
  static Reply to(std::function<void(Answer)> deliver);

  Reply() = default;
  Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // True while no answer has been given.
  bool open() const { return static_cast<bool>(deliver_); }

  void resolve(Json value);
  void reject(Json value);
  // A value or an error text.
  void answer(util::Expected<Json, std::string> result);

 private:
  void send(Answer answer);
  std::function<void(Answer)> deliver_;
};

class AppHandle;

// A command message from the page: the command name, the argument object, the answer
// channel and the label of the calling window.
struct Invoke {
  std::string cmd;
  Json args = Json::object();
  Reply reply;
  std::string window;
};

// The command handler: takes over every command message that is not a framework operation.
// Returns false for a name it does not know, leaving `invoke.reply` untouched; the framework
// then fails the call with "comando {} não encontrado". A handler that returns true has
// answered, or moved the reply into work that will.
using CommandHandler = std::function<bool(const AppHandle&, Invoke&)>;

// A live window. UI thread only.
class Window {
 public:
  const std::string& label() const;
  AppHandle app_handle() const;
  bool is_visible() const;
  void show();
  void hide();
  void unminimize();
  void set_focus();
  void toggle_maximize();
  // Starts moving the window with the pointer, as a press on a title bar would.
  void start_dragging();

 private:
  friend struct detail::WindowImpl;
  explicit Window(detail::WindowImpl* impl) : impl_(impl) {}
  detail::WindowImpl* impl_;
};

class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // For `CloseRequested`: keeps the window from closing.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

// Called for every event of every window, on the UI thread.
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

class App;

// The start-up hook: runs once on the UI thread when the event loop is ready, after the
// configured window exists. A failure is fatal.
using SetupHook = std::function<util::Expected<void, std::string>(App&)>;

// Tray icons and their menus.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

class TrayIconBuilder {
 public:
  using MenuHandler = std::function<void(const AppHandle&, std::string_view item_id)>;
  using IconHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

  explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}

  TrayIconBuilder& tooltip(std::string text);
  TrayIconBuilder& icon(Icon icon);
  TrayIconBuilder& menu(Menu menu);
  TrayIconBuilder& show_menu_on_left_click(bool on);
  TrayIconBuilder& on_menu_event(MenuHandler handler);
  TrayIconBuilder& on_tray_icon_event(IconHandler handler);

  // Builds the icon and registers it under its id for the life of the process. Fails when the
  // desktop's indicator library cannot be loaded, when the session has no tray to show it in,
  // or when an icon with this id exists. On failure nothing of it is left. UI thread.
  util::Expected<void, std::string> build(const AppHandle& app);

 private:
  friend struct detail::Core;
  std::string id_;
  std::optional<std::string> tooltip_;
  std::optional<Icon> icon_;
  Menu menu_;
  bool show_menu_on_left_click_ = true;
  MenuHandler on_menu_;
  IconHandler on_icon_;
};

// A handle on the running application; copies share it.
class AppHandle {
 public:
  // Sends `event` with `payload` to every listener of every window. Any thread; never waits
  // for the UI thread and never fails (a window that cannot take it drops it).
  void emit(std::string_view event, const Json& payload) const;

  // The managed state of type T, or nullptr when none was registered. Any thread.
  template <class T>
  T* state() const {
    return static_cast<T*>(find_state(typeid(T)).get());
  }
  // The same, shared: for state that outlives a call (handed to worker threads).
  template <class T>
  std::shared_ptr<T> shared_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  // Runs `task` on the blocking worker pool. Any thread. See `BlockingPool::spawn`.
  util::Expected<void, std::string> spawn_blocking(std::function<void()> task) const;

  // The configuration. Any thread.
  const Config& config() const;

  // The start-at-login manager; nullptr unless that extension was added. Any thread.
  const AutostartManager* autostart() const;

  std::optional<Window> get_window(std::string_view label) const;
  bool has_tray(std::string_view id) const;
  std::optional<Icon> default_window_icon() const;

  // Ends the event loop; `App::run` then returns `code`.
  void exit(int code) const;

  // Replaces the process with a new start of the program's executable (the file that was the
  // running program when the app was built: an update renames the new program over it); returns
  // only when that fails, with the system's text.
  std::string restart() const;

 private:
  friend class App;
  friend struct detail::Core;
  friend class TrayIconBuilder;
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

// The framework's extensions, added to the builder in the order they should be set up.
enum class Extension { Opener, Updater, Process, Dialog, Autostart };

// The built application. Move-only.
class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;

  // Opens the connection to the display that the window needs, under the program's name; fails
  // with a text when there is none (no display server, a display that refuses). `run` without it
  // would end the process from inside the toolkit. Main thread, before `run`.
  util::Expected<void, std::string> open_display();

  // Runs the event loop on the calling thread until the program ends; returns the exit
  // status. When another process of the same identifier runs on the session bus, asks it to
  // show its window and returns 0 at once: one program per user. Call once.
  int run();

 private:
  friend class Builder;
  friend struct detail::Core;
  // The owner tears the window and the tray down when destroyed; the start-up hook gets a
  // view that does not own.
  App(std::shared_ptr<detail::Core> core, bool owner);
  std::shared_ptr<detail::Core> core_;
  bool owner_ = false;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Adds an extension. Operations of an extension that was not added are refused.
  Builder& plugin(Extension extension);

  // Registers `value` as the managed state of its type. A second registration of the same
  // type is ignored and false is returned.
  template <class T>
  bool manage(T value) {
    return manage_erased(typeid(T), std::shared_ptr<void>(std::make_shared<T>(std::move(value))));
  }
  // The same for state that cannot be moved (a registry guarding itself with a mutex).
  template <class T>
  bool manage_shared(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::shared_ptr<void>(std::move(value)));
  }

  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);

  // Lets WebDriver drive the web view (WebKit's automation). Only for test runs.
  Builder& allow_automation(bool allow);

  // Builds the application from the context. Fails with a text when the program's own
  // executable cannot be found or the start page is not an application page.
  util::Expected<App, std::string> build(Context context);

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace framework
