/*
 * Plays the watcher side of the status-notifier protocol on a bus connection of its own, and
 * queries registered items as a tray would. The constructor starts a thread with a GLib main loop;
 * the bus callbacks there write the shared state under its mutex and signal its condition
 * variable, on which the constructor and wait_for_item wait. Property reads, menu reads and clicks
 * are blocking calls on the caller's thread, and a failed call comes back as an empty or false
 * result.
 */
#include "support/gui/tray_host.h"

#include "support/timing.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace testing_support {

// What the loop thread and the test's threads share. The mutex guards the items and both flags;
// the context is set before the thread starts and stays the same, so it is read without the lock.
// The bus callbacks hold this object's raw address, so it has to outlive the loop thread.
struct FakeTrayHost::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Item> items;
  bool owned = false;
  // Also set when the name was never acquired: GLib reports a refused request through the same
  // name-lost callback.
  bool lost = false;
  GMainContext* context = nullptr;
};

namespace {

// The most a call to the program's tray item may take: it answers from its event loop, which a
// loaded machine may hold up for a while.
int call_timeout_ms() {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(patient(kPatience)).count());
}

// GDBus checks incoming calls against this description, so a method or property has to be listed
// here before the handlers in run() can see it.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

FakeTrayHost::FakeTrayHost() : shared_(new Shared) {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    throw std::runtime_error("no session bus");
  }
  GError* error = nullptr;
  // A new connection rather than GLib's shared one gives the host its own unique bus name, even
  // beside the program in one process. The message-bus flag makes GLib say Hello to the bus, which
  // is what assigns that name.
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus_ == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot reach the session bus: " + text);
  }
  shared_->context = g_main_context_new();
  loop_ = g_main_loop_new(shared_->context, FALSE);
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(shared_->mutex);
  // Returning only once the name request is settled means a program started afterwards finds the
  // watcher in place. The predicate also covers a callback that ran before this wait began.
  shared_->changed.wait(lock, [this] { return shared_->owned || shared_->lost; });
  if (shared_->lost) {
    throw std::runtime_error("could not own org.kde.StatusNotifierWatcher");
  }
}

FakeTrayHost::~FakeTrayHost() {
  // The name callbacks that let the constructor finish are dispatched by this loop, so it is
  // already running and the quit is not lost. The join comes before the releases because the loop
  // thread uses the connection, the context and the shared state.
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_context_unref(shared_->context);
  delete shared_;
}

void FakeTrayHost::run() {
  // GLib delivers the object's and the name's callbacks to the context that is the thread's
  // default when they are registered, so this has to precede both registrations.
  g_main_context_push_thread_default(shared_->context);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      // method calls
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* shared = static_cast<Shared*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          // Items register with either an object path or a bus name. "/org/example/Item" is kept
          // as the path, while "org.example.Item-42" gives the default "/StatusNotifierItem". The
          // sender's unique name is the address in both cases.
          std::string path = service != nullptr && service[0] == '/' ? service : "/StatusNotifierItem";
          {
            std::lock_guard lock(shared->mutex);
            shared->items.push_back(Item{sender, path});
          }
          shared->changed.notify_all();
        }
        // RegisterStatusNotifierHost ends here too, acknowledged but not recorded. A null value
        // stands for an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      // properties
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer data) -> GVariant* {
        auto* shared = static_cast<Shared*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
          return g_variant_new_boolean(TRUE);
        }
        if (g_strcmp0(property, "ProtocolVersion") == 0) {
          return g_variant_new_int32(0);
        }
        // What remains is RegisteredStatusNotifierItems: bus name and path joined, so ":1.7" and
        // "/StatusNotifierItem" give ":1.7/StatusNotifierItem".
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        std::lock_guard lock(shared->mutex);
        for (const auto& item : shared->items) {
          g_variant_builder_add(&builder, "s", (item.bus_name + item.path).c_str());
        }
        return g_variant_builder_end(&builder);
      },
      nullptr,
      {}};
  // Exported before the name is requested, so a client that sees the name appear can call the
  // object at once.
  g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, shared_, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
  // Without queueing, a name that another process holds is refused straight away. The lost
  // callback then ends the constructor's wait, which would otherwise last as long as the other
  // owner does.
  g_bus_own_name_on_connection(
      bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* shared = static_cast<Shared*>(data);
        {
          std::lock_guard lock(shared->mutex);
          shared->owned = true;
        }
        shared->changed.notify_all();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* shared = static_cast<Shared*>(data);
        {
          std::lock_guard lock(shared->mutex);
          shared->lost = true;
        }
        shared->changed.notify_all();
      },
      shared_, nullptr);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(shared_->context);
}

std::optional<FakeTrayHost::Item> FakeTrayHost::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, patient(timeout), [this] { return !shared_->items.empty(); })) {
    return std::nullopt;
  }
  // Items are not removed from the list, so later calls return this same first item without
  // waiting.
  return shared_->items.front();
}

namespace {

// Gives the property's value with its variant wrapper removed, as a reference the caller must
// release, or null when the call fails or times out.
GVariant* get_property(GDBusConnection* bus, const FakeTrayHost::Item& item, const char* name) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(), nullptr, nullptr);
  if (reply == nullptr) {
    return nullptr;
  }
  GVariant* value = nullptr;
  // Takes its own reference to the inner value, which therefore survives the release of the reply.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

std::optional<std::string> FakeTrayHost::item_id(const Item& item) {
  GVariant* value = get_property(bus_, item, "Id");
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string id = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return id;
}

// The item itself says where its menu object lives, so menu() and click() ask for this before
// addressing the menu.
std::optional<std::string> FakeTrayHost::menu_path(const Item& item) {
  GVariant* value = get_property(bus_, item, "Menu");
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return path;
}

std::vector<FakeTrayHost::MenuEntry> FakeTrayHost::menu(const Item& item) {
  std::vector<MenuEntry> entries;
  const auto path = menu_path(item);
  if (!path) {
    return entries;
  }
  const char* no_properties[] = {nullptr};
  // Asks for the layout from the root (0) to any depth (-1); an empty name list means all
  // properties. The reply holds a revision and the root node, itself an id, its properties and its
  // children.
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(), nullptr, nullptr);
  if (reply == nullptr) {
    return entries;
  }
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  // Only the root's direct children become entries; what lies in submenus is skipped.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    // The "@" formats hand out new references, released at the end of each round.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, &grandchildren);
    const gchar* label = nullptr;
    // "&s" borrows the text from the properties, so it is copied before they are released. A
    // missing label stays empty and a missing "enabled" stays true.
    if (g_variant_lookup(properties, "label", "&s", &label)) {
      entry.label = label;
    }
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) {
      entry.enabled = enabled != FALSE;
    }
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool FakeTrayHost::click(const Item& item, int id) {
  const auto path = menu_path(item);
  if (!path) {
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(), nullptr, nullptr);
  // Success means the program answered the call, whatever the entry's action then does.
  if (reply == nullptr) {
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace testing_support
