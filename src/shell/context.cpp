/*
 * Assembles what the framework starts from: inner checks the embedded pages and then joins them
 * with the result of configuration, while add_extensions works on the builder independently of
 * both.
 */
#include "shell/context.h"

#include "shell/test_switches.h"
#include "util/version.h"

#include <string>

namespace shell {

framework::Config configuration() {
  framework::Config config;
  config.identity = framework::Identity{
      .product_name = "Pelto Launcher",
      .version = std::string(util::launcher_version()),
      .identifier = "com.usepelto.launcher",
      .authors = "pelto",
      .description = "Instala, atualiza e repara os aplicativos pelto da sua loja",
      .package_name = "pelto-launcher",
  };
  // The label is the one bandeja.cpp uses to find the window, and the start page is the one inner
  // looks up, there with a leading slash.
  config.window = framework::WindowConfig{
      .label = "main",
      .start_page = "index.html",
      .title = "Pelto Suite",
      .width = 1000,
      .height = 700,
      .min_width = 640,
      .min_height = 480,
      .center = true,
      .background = framework::Rgba{11, 11, 14, 255},
      .file_drop = false,
  };
  config.default_window_icon = default_window_icon();
  // Endpoint and key are fixed at compile time, whereas extra_ca is asked for on each call.
  config.updater = framework::UpdaterConfig{
      .endpoint = PELTO_UPDATER_ENDPOINT,
      .pubkey = PELTO_UPDATER_PUBLIC_KEY,
      .allow_loopback_http = false,
      .extra_ca = std::string(test_switches::updater_extra_ca()),
  };
  return config;
}

void add_extensions(framework::Builder& builder) {
  builder.plugin(framework::Extension::Opener)
      .plugin(framework::Extension::Updater)
      .plugin(framework::Extension::Process)
      .plugin(framework::Extension::Dialog)
      .plugin(framework::Extension::Autostart);
}

util::Expected<framework::Context, std::string> inner() {
  const framework::AssetTable& assets = asset_table();
  // Checked first, so a missing page becomes an error text before any context exists.
  if (assets.find("/index.html") == nullptr) {
    return std::unexpected(std::string("a interface embutida não tem /index.html"));
  }
  // The context gets the table's address, not a copy, so the table must outlive it.
  return framework::Context{configuration(), &assets};
}

}  // namespace shell
