#pragma once

#include "install/download.h"
#include "install/error.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Driver packages of the connector service: signed ZIP archives whose root holds the manifest
// `driver.json`, installed under `<connector data folder>/drivers/<id>/<version>/<target>/`.
namespace drivers {

// A package text ("id@version") and a target that passed the naming rule.
struct Package {
  std::string id;
  std::string version;
  std::string target;

  bool operator==(const Package&) const = default;
};

// Splits `package` at its first "@" and checks the three names: id and target are 1 to 64
// bytes of ASCII letters, digits and "-"; the version is 1 to 64 bytes of ASCII letters,
// digits, "+", "-" and ".", not starting with "." (so it never names a parent folder).
// Anything else, a second "@" included, gives nothing. Pure; any thread.
std::optional<Package> parse(std::string_view package, std::string_view target);

// `<connector_dir>/drivers/<id>/<version>/<target>`, or nothing when `parse` refuses the names.
// Pure; touches no disk.
std::optional<std::filesystem::path> driver_dir(const std::filesystem::path& connector_dir, std::string_view package,
                                                std::string_view target);

// True when the names pass and `driver.json` in the installed folder is a regular file (a
// symbolic link to one counts). Never fails; blocks on one stat(). Any thread: an install
// replaces the folder by a rename, so this sees the old, no or the new folder.
bool is_installed(const std::filesystem::path& connector_dir, std::string_view package, std::string_view target);

// Adds to `files` one entry per file below `folder` (folders followed recursively, symbolic
// links to folders included, except a link back into a folder on its own way down, which
// would repeat the same files without end): the path relative to `base`, invalid UTF-8 replaced by U+FFFD
// and every "\" turned into "/", mapped to the SHA-256 of the file's bytes as 64 uppercase
// hexadecimal characters. The manifest `driver.json` at the root of `base` is left out; a
// `driver.json` deeper down is listed. Files are hashed in 64 KiB chunks. Any error reading
// a folder or opening or reading a file fails the whole listing with `Io` and the operating
// system's text; `files` may then hold part of the listing. Blocking; any thread.
install::Result<void> listar(const std::filesystem::path& base, const std::filesystem::path& folder,
                             nlohmann::json::object_t& files);

// Installs the package for `target` under `connector_dir` and returns its installed folder:
// downloads `artifact` to `<downloads_dir>/driver_{id}_{version}_{target}.zip` with its SHA-256
// and its (mandatory) minisign signature checked against `artifact.public_key`, unpacks it into the
// staging folder `<target>.tmp` beside the installed folder, checks the root `driver.json`
// (an object with a non-empty string `library` naming a file of the package), sets its `files`
// to the listing of `listar`, and writes it back pretty-printed with every object's keys in
// byte order and no final line feed. Then the new folder takes the installed folder's place:
// an installed copy is first moved aside to `<target>.old`, the new folder renamed in, and the
// old copy removed; when the rename fails the old copy is moved back, so a working driver is
// never lost. A copy that an interrupted replacement left in `<target>.old` counts as the
// installed one.
//
// Errors: `Step` "driver" with "pacote ou alvo inválido: {} / {}", "o pacote não traz
// driver.json", "driver.json inválido: {}", "driver.json sem \"library\"" or "a biblioteca {}
// não está no pacote"; those of `download_verified` and `extract_zip` unchanged; `Io` for the
// folders, the listing and the manifest's write. The downloaded ZIP is removed on every way
// out; a failure while checking the package removes the staging folder, one while creating it
// or moving folders leaves it for the next install to clear. An installed copy is untouched by
// any failure.
//
// Installs of the same package and target in this process run one after the other; others
// run side by side. Blocks on the network and the disk; never call it on the UI thread.
install::Result<std::filesystem::path> install(const std::filesystem::path& connector_dir,
                                               const std::filesystem::path& downloads_dir, std::string_view package,
                                               std::string_view target, const install::download::ArtifactSpec& artifact,
                                               const install::download::Progress& progress);

}  // namespace drivers
