// Tray icons through libayatana-appindicator3, seen from a status-notifier host on the test's
// session bus.
#include "framework/app.h"
#include "framework/app_harness.h"
#include "support/gui/tray_host.h"
#include "support/timing.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using framework_test::AppHarness;
using framework_test::on_ui;
using testing_support::FakeTrayHost;
using namespace std::chrono_literals;

// What the UI thread leaves for the test to read, under the mutex. An empty built means that the
// setup never ran, which differs from a tray that failed to build.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> items;
  std::optional<util::Expected<void, std::string>> built;
};

// Registers a setup step that makes the tray once the application is being built. The step and the
// menu handler keep a reference to recorded, which must stay alive until run has returned.
void build_tray(AppHarness& harness, Recorded& recorded) {
  harness.builder().setup([&recorded](framework::App& app) -> util::Expected<void, std::string> {
    framework::Menu menu{{{"abrir", "Abrir o launcher", true}, {"sair", "Sair", true}}};
    framework::TrayIconBuilder tray("principal");
    tray.tooltip("Pelto Suite").menu(menu).show_menu_on_left_click(false);
    tray.icon(*app.handle().config().default_window_icon);
    tray.on_menu_event([&recorded](const framework::AppHandle& handle, std::string_view id) {
      if (id == "sair") {
        // Called before the lock is taken, so the exit never runs while the mutex is held.
        handle.exit(7);
      }
      // Recorded last: whoever sees "sair" knows that the exit was asked for.
      std::lock_guard lock(recorded.mutex);
      recorded.items.emplace_back(id);
    });
    auto built = tray.build(app.handle());
    std::lock_guard lock(recorded.mutex);
    recorded.built = built;
    // Reports success even when the tray failed: the application still starts, and the failure is
    // read from recorded.
    return {};
  });
}

TEST(Tray, RegistersWithTheHostAndItsMenuReachesTheHandler) {
  FakeTrayHost host;
  AppHarness harness("tray", "index.html?scenario=idle");
  Recorded recorded;
  build_tray(harness, recorded);
  // A failed ASSERT in here leaves only the driver, not the test. The harness then asks for exit
  // status 0, so the check for 7 below fails as well.
  const int status = harness.run([&](const framework::AppHandle& app) {
    const auto item = host.wait_for_item(testing_support::kPatience);
    ASSERT_TRUE(item);
    EXPECT_EQ(host.item_id(*item), "principal");
    // The driver has a thread of its own, so the question is passed to the UI thread and its
    // answer awaited.
    EXPECT_TRUE(on_ui([&] { return app.has_tray("principal"); }));
    const auto menu = host.menu(*item);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].label, "Abrir o launcher");
    EXPECT_EQ(menu[1].label, "Sair");
    EXPECT_TRUE(menu[0].enabled && menu[1].enabled);
    ASSERT_TRUE(host.click(*item, menu[0].id));
    // Has to be the last click, as it ends the event loop that delivers them.
    ASSERT_TRUE(host.click(*item, menu[1].id));
    // "sair" ends the loop with the handler's status, before the driver's own exit can run.
    EXPECT_TRUE(testing_support::eventually([&] {
      std::lock_guard lock(recorded.mutex);
      return recorded.items.size() == 2;
    }));
  });
  // 7 comes from the menu handler; the exit that the harness posts after the driver would give 0.
  EXPECT_EQ(status, 7);
  std::lock_guard lock(recorded.mutex);
  ASSERT_TRUE(recorded.built);
  EXPECT_TRUE(*recorded.built);
  EXPECT_EQ(recorded.items, (std::vector<std::string>{"abrir", "sair"}));
}

// No FakeTrayHost is created here, which is the only difference in the setup from the test above.
TEST(Tray, WithoutATrayInTheSessionBuildingFailsAndNothingIsLeft) {
  AppHarness harness("notray", "index.html?scenario=idle");
  Recorded recorded;
  build_tray(harness, recorded);
  harness.run([&](const framework::AppHandle& app) {
    // A report from the page proves that the application started and runs despite the missing
    // tray.
    ASSERT_TRUE(harness.report("idle"));
    EXPECT_FALSE(on_ui([&] { return app.has_tray("principal"); }));
  });
  std::lock_guard lock(recorded.mutex);
  ASSERT_TRUE(recorded.built);
  // The first star opens the optional, and the result inside it is then tested for failure.
  ASSERT_FALSE(*recorded.built);
  EXPECT_EQ(recorded.built->error(),
            "nenhuma bandeja do sistema nesta sessão (sem StatusNotifierWatcher com hospedeiro nem área de notificação "
            "X11)");
}

}  // namespace
