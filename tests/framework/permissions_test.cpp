/*
 * Pins down which plugin operations a page may call, by asking for sample names and by counting
 * the whole list. A name must match exactly, and permission goes by operation, not by plugin:
 * "plugin:process|restart" passes while "plugin:process|exit" is refused.
 */
#include "framework/detail/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using framework::detail::operation_allowed;

TEST(PermissionSet, AllowsWhatTheUiUsesAndRefusesTheRest) {
  for (const char* op :
       {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:dialog|open", "plugin:process|restart",
        "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install", "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:app|version"}) {
    EXPECT_TRUE(operation_allowed(op)) << op;
  }
  // The last three are near misses of an allowed name: a trailing space, upper case and a plugin
  // without an operation.
  for (const char* op : {"plugin:process|exit", "plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm",
                         "plugin:dialog|save", "plugin:autostart|enable", "plugin:autostart|disable",
                         "plugin:autostart|is_enabled", "plugin:opener|open_path", "plugin:fs|read_file",
                         "plugin:shell|execute", "plugin:window|close", "plugin:window|set_size",
                         "plugin:webview|create_webview", "plugin:app|version ", "PLUGIN:APP|VERSION", "plugin:app"}) {
    EXPECT_FALSE(operation_allowed(op)) << op;
  }
}

TEST(PermissionSet, HoldsOneHundredAndOneDistinctOperations) {
  const auto all = framework::detail::allowed_operations();
  // The set drops repeated names, so this counts distinct operations; allowing or removing one
  // means changing the number here as well.
  EXPECT_EQ(std::set(all.begin(), all.end()).size(), 101u);
}

}  // namespace
