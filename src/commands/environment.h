#pragma once

#include "commands/app.h"
#include "install/layout.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An app's environment before it is installed or started, and the small commands around an
// install: disk space, the folder to save into, the runtime names and the driver packages the
// connector asked for. Every function but `runtime_platforms` and `driver_failed` blocks on
// the disk, child programs or the network and runs on a worker thread, never the UI thread.
namespace commands {

// Fills what is missing in the app's `.env`, never replacing a value that is there:
// - "pelto-sarn": with a non-blank `DATABASE_URL`, makes sure the local PostgreSQL server
//   runs; without one (or with a blank one), provisions the app's database, which writes it.
//   Then makes a 64-hex-character value for each of `JWT_SECRET`, `CUSTOMER_JWT_SECRET` and
//   `INTEGRATIONS_SECRET_KEY` that is missing or blank, and writes them in one update.
// - "pelto-bravik" and "pelto-quillet": without a `SARN_URL` line, writes the network address
//   of "pelto-sarn" as `SARN_URL` ("ensure_sarn_url: SARN_URL={}"), or logs that there is none
//   ("ensure_sarn_url: sem endereço de rede — SARN_URL fica para o operador").
// - any other app: nothing.
// Errors: the display texts of the PostgreSQL, random and `.env` operations. Runs on its
// caller's thread (a command worker or the watchdog); blocks up to minutes on a provisioning.
util::Expected<void, std::string> ensure_app_environment(const install::layout::Suite& suite, std::string_view app);

// Succeeds when the data root's disk has room for a download of `needed_bytes`: need =
// floor(needed_bytes / 2^20) × 3 + 500 MB, and free >= need, or the free space is unknown.
// Errors: the text of `suite`; "espaço insuficiente: a instalação precisa de cerca de {} MB e
// há {} MB livres em {}", which is also written to the launcher log.
util::Expected<void, std::string> ensure_disk_space(std::uint64_t needed_bytes);

// The MiB free on the data root's disk, or nothing when no disk holds it. Errors: the text of
// `suite`.
util::Expected<std::optional<std::uint64_t>, std::string> disk_free_mb();

// The folder to propose for saving: `lastDownloadDir` of the settings when the data root is
// known and that folder exists (as stored); else the user's download folder from the
// desktop's user folders (`XDG_DOWNLOAD_DIR`); else the home folder. Bytes that are not UTF-8
// are shown as U+FFFD. Error: "pasta de downloads desconhecida" when neither folder is known.
util::Expected<std::string, std::string> download_folder(const AppHandle& app);

// ["pelto-postgres", "pelto-node"]: the runtime names in the order of the runtime table.
std::vector<std::string> runtime_platforms();

// Installs the driver package the connector asked for and ends its job of the local API:
// needs the running local API ("API local do launcher não está de pé" otherwise, the job
// untouched); logs "install_driver {} {}"; downloads into the data root's `downloads`, checks
// digest and the mandatory signature against `app.artifact_public_key`, installs into the connector's data
// folder; ends the job as done or failed; logs "  driver {} instalado em {}" or "  driver {}
// FALHOU: {}". Cannot be cancelled and emits no progress. Errors: the text of `suite`, the
// install's display text.
util::Expected<void, std::string> install_driver(const AppHandle& app, const std::string& package,
                                                 const std::string& target, const std::string& url,
                                                 const std::string& sha256,
                                                 const std::optional<std::string>& signature);

// Ends the local API's job for the pair as failed when the API runs; else nothing. Never
// fails, writes no line; only takes the job table's short lock, so the UI thread may call it.
void driver_failed(const std::string& package, const std::string& target);

}  // namespace commands
