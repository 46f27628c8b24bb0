#pragma once

// What install.h's functions are built from, for the tests to reach directly. Only its
// own source and the tests include this header.

#include "commands/install.h"

namespace commands::detail {

// The trimmed file name when it is 1 to 120 bytes of ASCII letters, digits, "-", "." and "_"
// and does not begin with "."; nothing otherwise.
std::optional<std::string> checked_file_name(std::string_view file_name);

// The name of the `n`-th candidate for `name`: `name` itself for 0, else the stem, "-", `n` and
// the extension with its dot (`number` is the text of n: a counter or a Unix time).
std::string numbered_name(std::string_view name, std::string_view number);

// The temporary file of a destination: its extension replaced by "part", or ".part" added.
std::filesystem::path part_path(const std::filesystem::path& destination);

}  // namespace commands::detail
