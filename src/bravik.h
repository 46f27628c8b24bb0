#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The launcher's client of the connector service (`pelto-bravik`): where its data folder is
// and on which loopback address its own API answers.
namespace bravik {

// The connector's data folder: `$XDG_DATA_HOME/pelto-bravik` when XDG_DATA_HOME is set and
// not empty, else `$HOME/.local/share/pelto-bravik`; nothing when neither variable is set
// (an empty HOME counts as unset). Reads the environment only; any thread.
std::optional<std::filesystem::path> data_dir();

// "http://127.0.0.1:{port}" with the port from the connector's `local-api.json`: its key
// `port` when that is an integer written without fraction or exponent from 1 to 65535, else
// 5000 (also without a data folder or a readable, JSON-object file). Reads the file again on
// every call; never fails. Blocking on one small read; any thread.
std::string base_url();

}  // namespace bravik
