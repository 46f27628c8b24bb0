#pragma once

#include "framework/app.h"
#include "util/result.h"

#include <string>
#include <string_view>

namespace shell {

// The built web UI and the default window icon, both generated at build time.
const framework::AssetTable& asset_table();
framework::Icon default_window_icon();

// The configuration compiled into the program: identity and package information, the window
// "main", the default window icon and the self-updater's settings (endpoint and public key
// are build settings).
framework::Config configuration();

// Adds the framework extensions the program runs with: the opener, the self-updater, process
// restart, the folder chooser and start at login.
void add_extensions(framework::Builder& builder);

// The application context: the configuration with the asset table. Fails when the asset
// table has no start page. Called on the context thread of `run`.
util::Expected<framework::Context, std::string> inner();

}  // namespace shell
