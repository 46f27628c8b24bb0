#pragma once

#include "util/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::detail {

// True when `url` may be handed to the system's handler: its scheme (any case) is http or
// https followed by "//", or mailto or tel; it has no control character.
bool url_allowed(std::string_view url);

// Starts `argv` (argv[0] looked up in PATH) with its input from /dev/null, the default signal
// dispositions and a process group of its own, and does not wait for it: util's reaper reaps
// it by its pid when it ends (`util::spawn_detached`). Fails with the system's text when it
// cannot be started. Any thread.
util::Expected<void, std::string> spawn_reaped(const std::vector<std::string>& argv);

// Opens `url` with the system's default handler (`xdg-open`, never through a shell). Refuses
// addresses `url_allowed` refuses: "endereço não permitido: {url}". UI thread.
util::Expected<void, std::string> open_url(std::string_view url);

// Shows `path` selected in the file manager (the desktop's FileManager1 service), or opens the
// folder that holds it with `xdg-open` when no such service answers. Refuses a path that is
// not absolute or does not exist. `done` gets the outcome on the UI thread. UI thread.
void reveal_item_in_dir(const std::filesystem::path& path, std::function<void(util::Expected<void, std::string>)> done);

}  // namespace framework::detail
