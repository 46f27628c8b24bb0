/*
 * Hands addresses and files to the desktop through `xdg-open` or the file manager's D-Bus service.
 * `open_url` passes an address on only after `url_allowed` accepts it, and `reveal_item_in_dir`
 * tries D-Bus first and falls back to opening the parent folder. Both start programs through
 * `spawn_reaped`, whose success means that the program started, not that it showed anything.
 */
#include "framework/detail/opener.h"

#include "framework/detail/guard.h"
#include "util/spawn.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace framework::detail {

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  // `std::tolower` is undefined for negative values, so bytes go through unsigned char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool url_allowed(std::string_view url) {
  // Read as unsigned, the bytes of UTF-8 letters are 0x80 or more and pass.
  if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string scheme = lowercase(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    return rest.starts_with("//") && rest.size() > 2;
  }
  return scheme == "mailto" || scheme == "tel";
}

util::Expected<void, std::string> spawn_reaped(const std::vector<std::string>& argv) {
  util::ChildSpec command;
  command.argv = argv;
  command.search_path = true;
  if (auto started = util::spawn_detached(command); !started) {
    // `argv` must not be empty, as the message names its first element.
    return std::unexpected(
        fmt::format("não foi possível iniciar {}: {}", argv.front(), std::strerror(started.error().value())));
  }
  return {};
}

util::Expected<void, std::string> open_url(std::string_view url) {
  if (!url_allowed(url)) {
    return std::unexpected(fmt::format("endereço não permitido: {}", url));
  }
  // The accepted schemes also mean that the argument cannot begin with a dash and be read as an
  // option.
  return spawn_reaped({"xdg-open", std::string(url)});
}

// `done` may run before this returns (bad path, no session bus) or later from the D-Bus callback,
// so callers must be ready for both.
void reveal_item_in_dir(const std::filesystem::path& path,
                        std::function<void(util::Expected<void, std::string>)> done) {
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::exists(path, ec)) {
    done(std::unexpected(fmt::format("caminho não encontrado: {}", path.string())));
    return;
  }
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    done(spawn_reaped({"xdg-open", path.parent_path().string()}));
    return;
  }
  g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const char* uris[] = {uri, nullptr};
  struct Pending {
    std::function<void(util::Expected<void, std::string>)> done;
    std::filesystem::path path;
  };
  // The path is copied because the caller's reference may be gone when the reply arrives.
  auto* pending = new Pending{std::move(done), path};
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        guarded("reveal", [&] {
          // A null reply covers a missing service, an error and the 5000 ms timeout alike.
          if (reply != nullptr) {
            owned->done({});
            return;
          }
          owned->done(spawn_reaped({"xdg-open", owned->path.parent_path().string()}));
        });
      },
      pending);
}

}  // namespace framework::detail
