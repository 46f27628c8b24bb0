#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainLoop GMainLoop;

namespace testing_support {

// A desktop tray as the session bus sees one: owns org.kde.StatusNotifierWatcher with a host
// registered, and records the status-notifier items that register with it. Runs on a thread
// and connection of its own, so the program under test may live in the same process. Also
// drives an item's menu the way a tray does (com.canonical.dbusmenu).
class FakeTrayHost {
 public:
  struct Item {
    std::string bus_name;
    std::string path;
  };
  struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
  };

  FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;
  ~FakeTrayHost();

  // The first item that registered, waiting up to `patient(timeout)`.
  std::optional<Item> wait_for_item(std::chrono::milliseconds timeout);

  // The item's id ("principal") and its menu's entries, read over the bus.
  std::optional<std::string> item_id(const Item& item);
  std::vector<MenuEntry> menu(const Item& item);
  // Sends "clicked" for the menu entry `id`, as a click in the tray's menu does.
  bool click(const Item& item, int id);

 private:
  void run();
  std::optional<std::string> menu_path(const Item& item);

  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  struct Shared;
  Shared* shared_ = nullptr;
};

}  // namespace testing_support
