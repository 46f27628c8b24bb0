#pragma once

// What environment.h's functions are built from, for the tests to reach directly. Only its
// own source and the tests include this header.

#include "commands/environment.h"

namespace commands::detail {

// The download folder named by the text of a `user-dirs.dirs` file for the home folder
// `home`: the value of `XDG_DOWNLOAD_DIR`, unquoted, with a leading "$HOME" replaced; nothing
// when the line is missing, the value is not absolute, or it names the home folder itself
// (the desktop's way of saying there is none).
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home);

}  // namespace commands::detail
