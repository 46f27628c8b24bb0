// Tray icons through the desktop's indicator library (libayatana-appindicator3 or
// libappindicator3), loaded by file name when the first icon is built.
#include "framework/detail/core.h"
#include "framework/detail/guard.h"
#include "util/scope_guard.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <sys/stat.h>
#include <unistd.h>

namespace framework::detail {

namespace {

// The few entry points used, resolved from whichever library loads first.
struct Indicator {
  using New = GObject* (*)(const gchar*, const gchar*, int);
  using SetStatus = void (*)(GObject*, int);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetIconFull = void (*)(GObject*, const gchar*, const gchar*);
  using SetIconThemePath = void (*)(GObject*, const gchar*);

  // Each pointer stays null until `load_indicator` resolves it, and a set with any null is never
  // handed out, so callers use them unchecked.
  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetIconThemePath set_icon_theme_path = nullptr;
};

// Passed as plain ints because the library's own enum types are not available without its headers.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The static runs its search once, on the first call, and keeps the outcome either way: after a
// failure, later calls return the same error without trying again. The pointer returned refers to
// that static, so it stays valid and must not be freed.
util::Expected<const Indicator*, std::string> load_indicator() {
  static const util::Expected<Indicator, std::string> loaded = []() -> util::Expected<Indicator, std::string> {
    constexpr const char* kNames[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                      "libayatana-appindicator3.so", "libappindicator3.so"};
    for (const char* name : kNames) {
      // RTLD_NOW makes a library with unresolved symbols fail here, where the next name can be
      // tried, instead of at a later call.
      void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
        continue;
      }
      Indicator indicator;
      indicator.create = reinterpret_cast<Indicator::New>(::dlsym(library, "app_indicator_new"));
      indicator.set_status = reinterpret_cast<Indicator::SetStatus>(::dlsym(library, "app_indicator_set_status"));
      indicator.set_menu = reinterpret_cast<Indicator::SetMenu>(::dlsym(library, "app_indicator_set_menu"));
      indicator.set_icon_full =
          reinterpret_cast<Indicator::SetIconFull>(::dlsym(library, "app_indicator_set_icon_full"));
      indicator.set_icon_theme_path =
          reinterpret_cast<Indicator::SetIconThemePath>(::dlsym(library, "app_indicator_set_icon_theme_path"));
      // A library lacking even one of the five entry points is closed and the next name is tried.
      if (indicator.create && indicator.set_status && indicator.set_menu && indicator.set_icon_full &&
          indicator.set_icon_theme_path) {
        return indicator;  // the library stays loaded for the life of the process
      }
      ::dlclose(library);
    }
    return std::unexpected(
        std::string("biblioteca de bandeja não encontrada (libayatana-appindicator3.so.1, libappindicator3.so.1, "
                    "libayatana-appindicator3.so, libappindicator3.so)"));
  }();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  return &*loaded;
}

// Calls `method` and reads a lone boolean from the reply, plain or wrapped in a variant. An error,
// a reply of another type or no answer within 1000 ms counts as false. The call blocks its thread
// meanwhile, takes over the floating `args`, and does not start a service that is not running.
bool bus_bool(GDBusConnection* bus, const char* method, GVariant* args, const char* path, const char* interface,
              const char* destination) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, args, nullptr,
                                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (reply == nullptr) {
    return false;
  }
  bool value = false;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
    // `g_variant_get` writes a gboolean, which is as wide as an int, so it cannot be given the
    // address of a C++ bool.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    value = b != FALSE;
  } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
    g_autoptr(GVariant) inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    value = g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner) != FALSE;
  }
  return value;
}

// True when a status-notifier watcher with a registered host is on the session bus.
bool status_notifier_host_present() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    return false;
  }
  // The bus itself is asked first whether the watcher's name has an owner; only then is the
  // watcher's property read. The first reply has type "(b)", the second "(v)".
  const bool watcher = bus_bool(bus, "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                "/org/freedesktop/DBus", "org.freedesktop.DBus", "org.freedesktop.DBus");
  return watcher &&
         bus_bool(bus, "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                  "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "org.kde.StatusNotifierWatcher");
}

// A tray exists when a status-notifier watcher with a registered host is on the session bus,
// or an X11 tray owns the system-tray selection of the screen.
util::Expected<void, std::string> tray_present() {
  if (status_notifier_host_present()) {
    return {};
  }
  // The X11 calls are valid only on an X11 display; under another GDK backend the check falls
  // through to the error.
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The selection name carries the screen number: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    if (XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None) {
      return {};
    }
  }
  return std::unexpected(
      std::string("nenhuma bandeja do sistema nesta sessão (sem StatusNotifierWatcher com hospedeiro nem área de "
                  "notificação X11)"));
}

// A private folder for icon pictures: under XDG_RUNTIME_DIR when there is one.
util::Expected<std::filesystem::path, std::string> icon_folder(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    std::filesystem::path folder = std::filesystem::path(runtime) / identifier;
    // An existing folder is reused, but only if it is a real directory of this user. `lstat` does
    // not follow links, so a symbolic link by that name is refused and the temporary folder below
    // is used instead.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
      struct stat info {};
      if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) {
        return folder;
      }
    }
  }
  g_autoptr(GError) error = nullptr;
  // Makes a new folder, open to this user only, on each call, so icons built through this fallback
  // do not share one.
  g_autofree gchar* made = g_dir_make_tmp("pelto-tray-XXXXXX", &error);
  if (made == nullptr) {
    return std::unexpected(std::string(error != nullptr ? error->message : "?"));
  }
  return std::filesystem::path(made);
}

// GTK passes only the widget and the `TrayImpl` given at connect time, so the item's id is found
// by comparing widget pointers in `items`. The guard keeps an exception from the callback from
// unwinding through GTK's C code.
void on_item(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<TrayImpl*>(data);
  guarded("tray menu", [&] {
    for (const auto& [widget, id] : tray->items) {
      if (widget == GTK_WIDGET(item) && tray->on_menu) {
        tray->on_menu(tray->core->handle(), id);
      }
    }
  });
}

}  // namespace

}  // namespace framework::detail

namespace framework {

// The checks that can refuse come before anything is created: duplicate id, then tray, then
// library. The icon enters `core.trays` only as the last step, so a failed build leaves no entry
// and the same id can be tried again.
util::Expected<void, std::string> TrayIconBuilder::build(const AppHandle& app) {
  detail::Core& core = *app.core_;
  if (core.trays.contains(id_)) {
    return std::unexpected(fmt::format("o ícone de bandeja {} já existe", id_));
  }
  TRY(detail::tray_present());
  const detail::Indicator* indicator = TRY(detail::load_indicator());

  auto tray = std::make_unique<detail::TrayImpl>();
  tray->core = &core;
  tray->id = id_;
  tray->on_menu = on_menu_;
  tray->on_icon = on_icon_;
  // A new menu comes with a floating reference; sinking it gives `tray->menu` a reference of its
  // own to release.
  tray->menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  // Runs on every early return below, while `tray` still exists, because it is declared after it.
  // Destroying the menu also takes down its items, whose handlers hold a raw pointer to the tray.
  util::ArmedScopeGuard dispose_menu([&tray] {
    gtk_widget_destroy(tray->menu.get());
    tray->menu.reset();
  });
  for (const auto& item : menu_.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu.get()), widget);
    // The menu owns the widget; `items` keeps a bare pointer for comparison. The handler's
    // `tray.get()` stays valid after the move into `core.trays`, since moving a unique_ptr leaves
    // the object where it is.
    tray->items.emplace_back(widget, item.id);
    g_signal_connect(widget, "activate", G_CALLBACK(detail::on_item), tray.get());
  }
  gtk_widget_show_all(tray->menu.get());

  // Both stay empty when there is no picture; the indicator is then created with an empty icon
  // name and the theme steps are skipped.
  std::string icon_name;
  std::filesystem::path icon_dir;
  if (icon_ && !icon_->rgba.empty()) {
    auto folder = detail::icon_folder(core.context.config.identity.identifier);
    if (!folder) {
      return std::unexpected(folder.error());
    }
    icon_dir = *folder;
    // Process id and tray id keep the pictures of several processes and icons apart in a shared
    // folder: process 4242 with id "main" writes "tray-4242-main.png". The indicator gets the name
    // without the extension, as an icon theme lookup expects.
    icon_name = fmt::format("tray-{}-{}", ::getpid(), id_);
    tray->icon_file = icon_dir / (icon_name + ".png");
    g_autoptr(GBytes) pixels = g_bytes_new(icon_->rgba.data(), icon_->rgba.size());
    // The pixels are RGBA with 8 bits a channel and no padding between rows, so a row takes width
    // * 4 bytes: 128 for a picture 32 pixels wide.
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon_->width, icon_->height, icon_->width * 4);
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, tray->icon_file.c_str(), "png", &error, nullptr)) {
      return std::unexpected(
          fmt::format("não foi possível gravar o ícone da bandeja: {}", error != nullptr ? error->message : "?"));
    }
  }

  tray->indicator.reset(indicator->create(id_.c_str(), icon_name.c_str(), detail::kCategoryApplicationStatus));
  if (tray->indicator == nullptr) {
    // The picture is already on disk by now, so it is removed here; the error code overload keeps
    // a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove(tray->icon_file, ignored);
    return std::unexpected(std::string("a biblioteca de bandeja não criou o ícone"));
  }
  // The folder is set before the name so that the name can be found in it. The tooltip serves as
  // the icon's description, empty when none was given.
  if (!icon_name.empty()) {
    indicator->set_icon_theme_path(tray->indicator.get(), icon_dir.c_str());
    indicator->set_icon_full(tray->indicator.get(), icon_name.c_str(), tooltip_.value_or("").c_str());
  }
  // The menu is attached before the status turns active, so the icon does not show without one.
  indicator->set_menu(tray->indicator.get(), GTK_MENU(tray->menu.get()));
  indicator->set_status(tray->indicator.get(), detail::kStatusActive);
  // Must come before the move: the guard refers to the local `tray`, which is null afterwards, and
  // would destroy the menu of an icon now in use.
  dispose_menu.disarm();
  core.trays.emplace(id_, std::move(tray));
  return {};
}

}  // namespace framework
