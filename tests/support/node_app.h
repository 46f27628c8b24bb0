#pragma once

#include "services/supervise.h"
#include "services/supervise_detail.h"
#include "support/archives.h"
#include "support/timing.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Small apps run by Debian's node for the tests of supervision and installs, with the files
// of their releases.
namespace testing_support {

// Stop waits short enough for tests: SIGTERM, then SIGKILL after 600 ms.
inline constexpr supervise::detail::StopTiming kQuickStop{std::chrono::milliseconds(600),
                                                          std::chrono::milliseconds(50)};

// Lays out the `pelto-node` runtime of the data root as the runtime module leaves it:
// `runtime/node/bin/node`, here a link to Debian's node.
void install_node_runtime(const std::filesystem::path& data_root);

// The files of a release of the test app, relative to its folder:
// - `dist/main.js`: listens on 127.0.0.1 at a port the system picks and prints "ouvindo
//   {port}" to standard output and "saída de erro {version}" to standard error. GET /health
//   answers {"status":"ok","version":…} with the status code in the file `health-status` of
//   its working folder (200 when missing); POST /backups/run answers what `backup-reply`
//   holds (first line the status code, the rest the body; {"backupId":"bk-{version}"} when
//   missing). On SIGTERM it prints "SIGTERM" and exits, or prints "SIGTERM ignorado" and
//   runs on when the file `ignore-term` exists. When the file `fill-disk` exists, once it
//   listens it writes `enchimento.bin` until the disk is full and prints "disco cheio".
// - `dist/database/migrate.js`: appends "{version}\n" to `migrated.txt` in its working folder.
// - `dist/database/restore.js`: writes its argument to `restored.txt` in its working folder.
// - `scripts/seed.js`: writes "{version}" to `seeded.txt` in its working folder.
// - `VERSION`.
std::vector<TarEntry> node_app_files(std::string_view version);

// The connector stand-in: `run.sh` starts `server.js` with the node on PATH. It listens on
// 127.0.0.1 at the port in its environment variable PORT; GET /health answers
// {"status":"ok","version":…}; POST /admin/shutdown with "Authorization: Bearer {token of
// ADMIN_TOKEN}" prints "shutdown pedido" and exits. `pelto-launch.json` names `run.sh`.
std::vector<TarEntry> connector_files(std::string_view version);

// Writes `files` under `folder` (created), as an unpacked release would hold them.
void write_files(const std::filesystem::path& folder, const std::vector<TarEntry>& files);

// Everything under `folder`, by path relative to it: a file as its permission bits and
// content, a folder as "pasta", a symbolic link as "-> {target}". For comparing trees.
std::map<std::string, std::string> tree_of(const std::filesystem::path& folder);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// The processes whose parent is this one, zombies included.
std::vector<pid_t> child_processes();

}  // namespace testing_support
