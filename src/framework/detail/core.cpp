#include "framework/detail/core.h"

#include "framework/detail/guard.h"
#include "framework/detail/permissions.h"
#include "framework/detail/ui_thread.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace framework {

namespace detail {

bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) {
    return false;
  }
  const auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::string refused_text(std::string_view operation) { return fmt::format("operação não permitida: {}", operation); }

std::string unavailable_text(std::string_view operation) {
  return fmt::format("operação não disponível: {}", operation);
}

bool EventQueue::push(std::string script_line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(script_line));
  if (scheduled_) {
    return false;
  }
  scheduled_ = true;
  return true;
}

std::vector<std::string> EventQueue::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.swap(lines_);
  scheduled_ = false;
  return out;
}

Core::~Core() = default;

bool Core::has(Extension extension) const { return std::ranges::find(extensions, extension) != extensions.end(); }

void Core::emit(std::string_view event, const Json& payload) {
  std::string line;
  try {
    line =
        fmt::format("b.__emit({},{});", Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace),
                    payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
    return;  // an event that cannot be written is dropped
  }
  if (!events.push(std::move(line))) {
    return;
  }
  std::weak_ptr<Core> weak = weak_from_this();
  run_on_ui([weak] {
    if (auto core = weak.lock()) {
      core->deliver_events();
    }
  });
}

void Core::deliver_events() {
  const auto lines = events.take();
  if (lines.empty()) {
    return;
  }
  // Several scripts of at most about 1 MiB each, so one huge burst does not build one huge
  // string; each runs the events in order.
  constexpr std::size_t kScriptBytes = std::size_t{1} << 20;
  const std::string_view head = "(()=>{const b=window.__PELTO__;if(!b)return;";
  std::vector<std::string> scripts;
  std::string script(head);
  for (const auto& line : lines) {
    if (script.size() + line.size() > kScriptBytes && script.size() > head.size()) {
      scripts.push_back(script + "})()");
      script = head;
    }
    script += line;
  }
  scripts.push_back(script + "})()");
  for (auto& [label, window] : windows) {
    const char* uri = webkit_web_view_get_uri(window->view);
    if (uri == nullptr || !is_app_page(uri)) {
      continue;
    }
    for (const auto& text : scripts) {
      webkit_web_view_evaluate_javascript(window->view, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
}

void Core::window_event(WindowImpl& window, WindowEvent::Kind kind, bool* prevent) {
  if (!on_window_event) {
    return;
  }
  WindowEvent event(kind);
  Window handle = window.handle();
  guarded("window event", [&] { on_window_event(handle, event); });
  if (prevent != nullptr) {
    *prevent = event.close_prevented();
  }
}

void Core::window_destroyed(WindowImpl& window) {
  window_event(window, WindowEvent::Kind::Destroyed, nullptr);
  const std::string label = window.label;
  windows.erase(label);
  if (windows.empty() && application != nullptr) {
    g_application_quit(G_APPLICATION(application.get()));
  }
}

void Core::receive(WindowImpl& window, Invoke invoke) {
  invoke.window = window.label;
  const char* uri = webkit_web_view_get_uri(window.view);
  if (window.label != context.config.window.label || uri == nullptr || !is_app_page(uri)) {
    invoke.reply.reject("chamada recusada: a página não é do aplicativo");
    return;
  }
  if (invoke.cmd.starts_with("plugin:")) {
    if (!operation_allowed(invoke.cmd)) {
      invoke.reply.reject(refused_text(invoke.cmd));
      return;
    }
    operation(window, invoke);
    return;
  }
  bool handled = false;
  try {
    handled = on_invoke && on_invoke(handle(), invoke);
  } catch (const std::exception& error) {
    if (invoke.reply.open()) {
      invoke.reply.reject(fmt::format("erro inesperado no comando {}: {}", invoke.cmd, error.what()));
    }
    return;
  }
  if (!handled && invoke.reply.open()) {
    invoke.reply.reject(fmt::format("comando {} não encontrado", invoke.cmd));
  }
}

updater::Settings Core::updater_settings() const {
  updater::Settings settings;
  settings.endpoint = context.config.updater.endpoint;
  settings.pubkey = context.config.updater.pubkey;
  settings.current_version = context.config.identity.version;
  settings.allow_loopback_http = context.config.updater.allow_loopback_http;
  settings.extra_ca = context.config.updater.extra_ca;
  settings.executable = executable;
  return settings;
}

// Undoes what `App::run` built, on the UI thread, and drops the handlers and states, which may
// hold handles on the core.
void teardown(Core& core) {
  for (auto& [id, tray] : core.trays) {
    tray->indicator.reset();
    if (tray->menu != nullptr) {
      gtk_widget_destroy(tray->menu.get());
      tray->menu.reset();
    }
    std::error_code ignored;
    std::filesystem::remove(tray->icon_file, ignored);
  }
  core.trays.clear();
  auto windows = std::move(core.windows);
  for (auto& [label, window] : windows) {
    g_signal_handlers_disconnect_by_data(window->window, window.get());
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    g_signal_handlers_disconnect_by_data(window->content.get(), window.get());
    webkit_user_content_manager_unregister_script_message_handler(window->content.get(), "pelto");
    gtk_widget_destroy(GTK_WIDGET(window->window));
    window->content.reset();
  }
  windows.clear();
  if (core.web_context != nullptr) {
    g_signal_handlers_disconnect_by_data(core.web_context.get(), &core);
    core.web_context.reset();
  }
  if (core.application != nullptr) {
    g_signal_handlers_disconnect_by_data(core.application.get(), &core);
    core.application.reset();
  }
  core.setup = nullptr;
  core.on_window_event = nullptr;
  core.on_invoke = nullptr;
  core.states.clear();
  std::lock_guard lock(core.updates_mutex);
  core.updates.clear();
}

void activate(GApplication*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  guarded("activate", [core] {
    if (core->started) {
      // Another start of the program asked for the window.
      if (auto window = core->handle().get_window(core->context.config.window.label)) {
        window->show();
        window->unminimize();
        window->set_focus();
      }
      return;
    }
    core->started = true;
    core->create_main_window();
    core->run_setup();
  });
}

void Core::run_setup() {
  if (!setup) {
    return;
  }
  App view(shared_from_this(), false);
  util::Expected<void, std::string> done;
  try {
    done = setup(view);
  } catch (const std::exception& error) {
    done = std::unexpected(std::string(error.what()));
  }
  if (!done) {
    std::fprintf(stderr, "pelto: o start-up falhou: %s\n", done.error().c_str());
    exit_code = 101;
    g_application_quit(G_APPLICATION(application.get()));
  }
}

}  // namespace detail

// ---- Reply

Reply Reply::to(std::function<void(Answer)> deliver) {
  Reply reply;
  reply.deliver_ = std::move(deliver);
  return reply;
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (open()) {
      send(Answer{false, "o comando terminou sem responder"});
    }
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (open()) {
    send(Answer{false, "o comando terminou sem responder"});
  }
}

void Reply::send(Answer answer) {
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  if (deliver) {
    detail::guarded("reply", [&] { deliver(std::move(answer)); });
  }
}

void Reply::resolve(Json value) { send(Answer{true, std::move(value)}); }

void Reply::reject(Json value) { send(Answer{false, std::move(value)}); }

void Reply::answer(util::Expected<Json, std::string> result) {
  if (result) {
    resolve(std::move(*result));
  } else {
    reject(std::move(result.error()));
  }
}

// ---- Window

const std::string& Window::label() const { return impl_->label; }
AppHandle Window::app_handle() const { return impl_->core->handle(); }
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(impl_->window)) != FALSE; }
void Window::show() { gtk_widget_show(GTK_WIDGET(impl_->window)); }
void Window::hide() { gtk_widget_hide(GTK_WIDGET(impl_->window)); }
void Window::unminimize() { gtk_window_deiconify(impl_->window); }
void Window::set_focus() { gtk_window_present(impl_->window); }

void Window::toggle_maximize() {
  if (gtk_window_is_maximized(impl_->window)) {
    gtk_window_unmaximize(impl_->window);
  } else {
    gtk_window_maximize(impl_->window);
  }
}

void Window::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl_->window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) {
    return;
  }
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(impl_->window, 1, x, y, gtk_get_current_event_time());
}

// ---- TrayIconBuilder setters (build lives with the tray code)

TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
  tooltip_ = std::move(text);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::icon(Icon icon) {
  icon_ = icon;
  return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
  menu_ = std::move(menu);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool on) {
  show_menu_on_left_click_ = on;
  return *this;
}
TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuHandler handler) {
  on_menu_ = std::move(handler);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(IconHandler handler) {
  on_icon_ = std::move(handler);
  return *this;
}

// ---- AppHandle

void AppHandle::emit(std::string_view event, const Json& payload) const { core_->emit(event, payload); }

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  const auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

util::Expected<void, std::string> AppHandle::spawn_blocking(std::function<void()> task) const {
  return core_->pool.spawn(std::move(task));
}

const Config& AppHandle::config() const { return core_->context.config; }

const AutostartManager* AppHandle::autostart() const { return core_->autostart ? &*core_->autostart : nullptr; }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  const auto it = core_->windows.find(label);
  if (it == core_->windows.end()) {
    return std::nullopt;
  }
  return it->second->handle();
}

bool AppHandle::has_tray(std::string_view id) const { return core_->trays.contains(id); }

std::optional<Icon> AppHandle::default_window_icon() const { return core_->context.config.default_window_icon; }

void AppHandle::exit(int code) const {
  core_->exit_code = code;
  if (core_->application != nullptr) {
    g_application_quit(G_APPLICATION(core_->application.get()));
  }
}

std::string AppHandle::restart() const {
  const std::string& id = core_->context.config.identity.identifier;
  GDBusConnection* bus = core_->application != nullptr
                             ? g_application_get_dbus_connection(G_APPLICATION(core_->application.get()))
                             : nullptr;
  auto call_bus = [bus](const char* method, GVariant* args) {
    if (bus == nullptr) {
      return;
    }
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  // The new start must find the program's name free on the bus, or it would hand over to this
  // process and end.
  call_bus("ReleaseName", g_variant_new("(s)", id.c_str()));
  std::fflush(nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  const std::string program = core_->executable.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  const std::string error = fmt::format("não foi possível reiniciar {}: {}", program, std::strerror(errno));
  call_bus("RequestName", g_variant_new("(su)", id.c_str(), 4u /* DO_NOT_QUEUE */));
  return error;
}

// ---- App

App::App(std::shared_ptr<detail::Core> core, bool owner) : core_(std::move(core)), owner_(owner) {}
App::App(App&& other) noexcept : core_(std::move(other.core_)), owner_(other.owner_) { other.owner_ = false; }
App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    if (owner_ && core_) {
      detail::teardown(*core_);
    }
    core_ = std::move(other.core_);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}
App::~App() {
  if (owner_ && core_) {
    detail::teardown(*core_);
  }
}

AppHandle App::handle() const { return core_->handle(); }

util::Expected<void, std::string> App::open_display() {
  const auto& identity = core_->context.config.identity;
  // The names first: the toolkit takes the window class from the program's name when it starts.
  g_set_prgname(identity.package_name.c_str());
  g_set_application_name(identity.product_name.c_str());
  if (gtk_init_check(nullptr, nullptr)) {
    return {};
  }
  const char* name = gdk_get_display_arg_name();
  if (name == nullptr || *name == '\0') {
    return std::unexpected(std::string("não foi possível abrir a tela: nenhuma tela indicada"));
  }
  return std::unexpected(fmt::format("não foi possível abrir a tela {}", name));
}

namespace {

// Registers the program on the session bus, where another start of it hands over to this one.
void register_or_run_alone(GApplication* application) {
  g_autoptr(GError) error = nullptr;
  if (g_application_register(application, nullptr, &error)) {
    return;
  }
  // Without a session bus there is no one to hand over to: run on, as the only program known.
  std::fprintf(stderr, "pelto: sem barramento de sessão (%s); segue sem checar outra execução\n",
               error != nullptr ? error->message : "?");
  g_application_set_flags(application, G_APPLICATION_NON_UNIQUE);
}

}  // namespace

int App::run() {
  auto& core = *core_;
  detail::set_ui_thread();
  const auto& identity = core.context.config.identity;
  g_set_prgname(identity.package_name.c_str());
  g_set_application_name(identity.product_name.c_str());
  core.application.reset(gtk_application_new(identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GApplication* application = G_APPLICATION(core.application.get());
  g_signal_connect(application, "activate", G_CALLBACK(detail::activate), &core);
  register_or_run_alone(application);
  const int status = g_application_run(application, 0, nullptr);
  if (status != 0) {
    return status;
  }
  return core.exit_code;
}

// ---- Builder

Builder::Builder() : core_(std::make_shared<detail::Core>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(Extension extension) {
  core_->extensions.push_back(extension);
  return *this;
}

bool Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  return core_->states.emplace(type, std::move(value)).second;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->on_invoke = std::move(handler);
  return *this;
}

Builder& Builder::allow_automation(bool allow) {
  core_->automation = allow;
  return *this;
}

util::Expected<App, std::string> Builder::build(Context context) {
  if (context.assets == nullptr) {
    return std::unexpected(std::string("a tabela de páginas do aplicativo está faltando"));
  }
  if (context.config.window.label.empty() || context.config.identity.identifier.empty()) {
    return std::unexpected(std::string("configuração sem janela ou sem identificador"));
  }
  // The program's own file, as it is now: an update renames a new file over it (after which
  // /proc/self/exe no longer names it) and the restart runs what is there then. Nothing in the
  // environment may name another file, which an update would overwrite.
  std::error_code ec;
  core_->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(fmt::format("não foi possível achar o próprio executável: {}", ec.message()));
  }
  if (core_->has(Extension::Autostart)) {
    core_->autostart.emplace(AutostartManager::Settings{context.config.identity.product_name, core_->executable, {}});
  }
  if (!core_->automation) {
    // Nothing outside a test run may attach WebKit's remote inspector to the launcher.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  core_->context = std::move(context);
  if (core_->has(Extension::Updater)) {
    // What updates interrupted by the end of an earlier run left behind.
    static_cast<void>(
        core_->pool.spawn([settings = core_->updater_settings()] { detail::updater::remove_leftovers(settings); }));
  }
  auto core = std::move(core_);
  core_ = std::make_shared<detail::Core>();
  return App(std::move(core), true);
}

}  // namespace framework
