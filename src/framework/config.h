#pragma once

#include "framework/assets.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace framework {

// Who the program is: the same values serve as its identity and as the package information
// reported at run time.
struct Identity {
  std::string product_name;
  std::string version;
  // The application identifier under which the program registers itself on the session bus;
  // a second process with the same identifier hands over to the first and ends.
  std::string identifier;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
};

// A picture as straight RGBA rows, `width * height * 4` bytes.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

// The one window, created by the framework when the event loop is ready.
struct WindowConfig {
  std::string label = "main";
  // The application page loaded first, relative to the application pages' root.
  std::string start_page = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  std::optional<Rgba> background;
  // Off: files dropped onto the web view are ignored.
  bool file_drop = true;
};

// The self-updater's settings.
struct UpdaterConfig {
  // "{{target}}" and "{{current_version}}" are replaced before each check.
  std::string endpoint;
  // base64 of a minisign public key file (comment line, key line).
  std::string pubkey;
  // Lets the endpoint and the package address be plain http on the loopback interface. Only
  // tests turn it on; the program's configuration never does.
  bool allow_loopback_http = false;
  // PEM text of one more certificate authority trusted for the update endpoint and package
  // (a test cloud's own); empty in release builds.
  std::string extra_ca;
};

struct Config {
  Identity identity;
  WindowConfig window;
  std::optional<Icon> default_window_icon;
  UpdaterConfig updater;
};

// What the framework is given at start-up: the configuration and the source of the
// application pages. The table must outlive the application (it is static data).
struct Context {
  Config config;
  const AssetTable* assets = nullptr;
};

}  // namespace framework
