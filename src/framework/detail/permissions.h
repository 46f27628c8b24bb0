#pragma once

#include <span>
#include <string_view>

namespace framework::detail {

// The framework operations the page of window "main" may call, as "plugin:{area}|{operation}":
// the core's default sets (app, event, image, menu, path, resources, tray, webview, window),
// window dragging, the folder and file chooser, the opener's URL opening and reveal in the
// file manager, process restart and the self-updater's check, download and install. Start at
// login has none: the page can neither query nor change it.
std::span<const std::string_view> allowed_operations();

// True when `operation` ("plugin:opener|open_url") is in the set above.
bool operation_allowed(std::string_view operation);

}  // namespace framework::detail
