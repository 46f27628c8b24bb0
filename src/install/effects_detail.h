#pragma once

// Pieces of the install effects that tests and fuzz targets reach directly; the program uses them only
// through `install::effects::RealEffects`.

#include "install/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace install::effects::detail {

// `url` with its port set to `port`: scheme, "://", the host (the authority up to its last
// ":" outside brackets, so a bracketed IPv6 address stays whole, with or without a port),
// ":{port}" and what follows the authority (the path, query and fragment, from the first "/",
// "?" or "#"), so a ":" in a query is never taken for the port's.
// A url without "://" comes back unchanged.
std::string with_port(std::string_view url, std::uint16_t port);

// The package file of a staging folder: its path with the extension (the text after the last
// "." of the folder name) replaced by "tar.gz"; "pelto-sarn_1.4.2" gives "pelto-sarn_1.4.tar.gz".
std::filesystem::path package_file(const std::filesystem::path& staging);

// The backup id in the body of an app's answer to POST /backups/run: the string "backupId" of
// a JSON object. Errors: `Step` "backup" with the JSON reader's text, or "resposta sem
// backupId" for a value that is not an object or lacks a string "backupId". Pure.
Result<std::string> read_backup_answer(std::string_view body);

}  // namespace install::effects::detail
