#pragma once

#include "install/download.h"
#include "install/error.h"
#include "install/layout.h"

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The runtime packages that the server apps run on, installed by the launcher itself under
// `runtime/<dir>` of the data root. A package is a signed `.tar.gz` whose tree holds a `bin`
// folder with the programs that the rest of the system starts.
//
// All operations block on the network or the disk and run on a worker thread, never on the
// UI thread. No lock is taken: two installs of the same runtime at once are not prevented.
namespace install::runtime {

// The static description of one runtime package.
struct Runtime {
  // The store artifact name; the UI and the commands name the package by it.
  std::string_view artifact;
  // The folder under `runtime/` in the data root.
  std::string_view dir;
  // Programs that must exist as regular files (links followed) in `bin/` of the tree.
  std::span<const std::string_view> binaries;
  // Run before the installed tree is replaced or removed. Answers true when it stopped
  // something that ran from the tree and must run again once a new tree is in place.
  Result<bool> (*before_remove)(const layout::Suite&) = nullptr;
  // Run after a replacement, placed or not, when `before_remove` answered true.
  Result<void> (*after_replace)(const layout::Suite&) = nullptr;
};

// `pelto-postgres` in `runtime/postgres`: initdb, pg_ctl, psql, postgres. A running local
// server is stopped (fast stop) before its tree is replaced or removed, and started again
// after a replacement.
extern const Runtime POSTGRES;
// `pelto-node` in `runtime/node`: node. Nothing runs before the swap.
extern const Runtime NODE;
// Both, in the order the local state and the `runtime_platforms` command list them.
extern const std::array<const Runtime*, 2> ALL;

// `.pelto-runtime.json` in the installed tree.
struct RuntimeMarker {
  std::string version;
  std::string target;                     // always "linux-x64" when written
  std::optional<std::string> release_id;  // `releaseId`, null when none was given
  std::string installed_at;               // UTC RFC 3339, offset +00:00

  static constexpr std::string_view kFileName = ".pelto-runtime.json";

  bool operator==(const RuntimeMarker&) const = default;
};

// Installs one package: checks that `version` can be a folder name, downloads the archive
// beside the staging folder `downloads/<artifact>_<version>` (the staging folder's path with
// its extension replaced by "tar.gz") with the SHA-256 and the mandatory signature check
// against `artifact.public_key`, unpacks it into the staging folder and places it. The archive is
// removed afterwards whatever happened; the staging folder too when placing failed. An
// unpacking failure leaves both in `downloads`.
// Errors: `Step` "install_runtime", "versão com nome de pasta inválido: {}" (before anything
// is downloaded or removed); the download and unpacking errors unchanged (`Signature`,
// `Checksum`, `Cancelled`, ...); the errors of `place`. The cancel flag of `progress` is read
// only while the archive downloads. Blocks; never on the UI thread.
Result<void> install(const layout::Suite& suite, const Runtime& runtime, const download::ArtifactSpec& artifact,
                     std::string_view version, const std::optional<std::string>& release_id,
                     const download::Progress& progress);

// Moves the unpacked tree `staged` to `runtime/<dir>`: checks its programs, runs the
// runtime's `before_remove`, removes the installed tree, renames `staged` into its place and
// writes the marker (`installedAt` now). When `before_remove` stopped something, the
// runtime's `after_replace` runs afterwards, also when a later step failed; then the
// earlier error is returned (the start failure goes to the launcher log), else the start
// failure. Errors: `Step` "install_runtime", "o pacote não traz bin/{}"; the
// `before_remove` error (nothing changed); `Io` for the removal, the `runtime` folder, the
// rename and the marker (a tree without a marker still counts as installed). Blocks.
Result<void> place(const layout::Suite& suite, const Runtime& runtime, const std::filesystem::path& staged,
                   std::string_view version, const std::optional<std::string>& release_id);

// Passes when `folder/bin/<name>` is a regular file (links followed) for every name, in
// order; at the first that is not, `Step` "install_runtime", "o pacote não traz bin/{}".
Result<void> check_binaries(const std::filesystem::path& folder, std::span<const std::string_view> names);

// True exactly when `check_binaries` passes on the installed tree; the marker is not read.
bool is_installed(const layout::Suite& suite, const Runtime& runtime);

// The marker of the installed tree; absent when the file is missing or unreadable, or its
// text is not one JSON object (nothing after it but blanks, no key twice) with `version`,
// `target` and `installedAt` as strings and `releaseId` missing, null or a string. Other
// keys are ignored. Never fails.
std::optional<RuntimeMarker> read_marker(const layout::Suite& suite, const Runtime& runtime);

// Runs the runtime's `before_remove` (its error is returned and nothing is removed), then
// removes `runtime/<dir>` when it exists. A runtime that is not installed is no error.
// Errors: that operation's; `Io` when the tree cannot be removed. Blocks.
Result<void> uninstall(const layout::Suite& suite, const Runtime& runtime);

}  // namespace install::runtime
