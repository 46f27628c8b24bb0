#pragma once

#include "commands/app.h"
#include "commands/cancel.h"
#include "commands/records.h"
#include "install/download.h"
#include "install/executor.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The long-running commands that install a release, install a runtime package and save an
// artifact into a folder of the user's choice, with their progress events and cancellation.
// Each of the three bodies holds a `ClearOnDrop` for the flag the command table registered, from
// its first act to its end. They block for the whole download and install and run on a worker
// thread, never the UI thread; `cancel_install` only touches the registry and may run anywhere.
//
// Signatures must verify against the handle's `artifact_public_key`: the built-in key of the
// release channel, unless a test hands its own.
namespace commands {

// The progress callback of a download for `platform`: each call emits "download-progress"
// with `DownloadProgress` through the handle's event sink. Runs on the download's thread;
// never waits for the UI and never throws.
std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress_emitter(const AppHandle& app,
                                                                                  std::string platform);

// Installs a release: pauses the watchdog for the plan's app for the whole body, logs
// "install_release {} {} -> {} ({} passos)", creates the data-root folders, prepares the app's
// `.env`, runs the plan over the logged real effects (the package downloaded with progress
// events and `flag`), logs "install_release {} terminou em {}{}" and, when the app runs
// afterwards, records it as should-be-running. A failed, rolled-back or cancelled install is
// an Outcome. Errors: the text of `suite`; the folder creation's system text; the text of
// `ensure_app_environment`.
util::Expected<install::executor::Outcome, std::string> install_release_blocking(const AppHandle& app,
                                                                                 const InstallRequest& request,
                                                                                 const CancelFlag& flag);

// Installs the runtime package `platform` ("pelto-postgres" or "pelto-node"; otherwise "{} não
// é um runtime conhecido"): logs "install_runtime {} {}", creates the data-root folders, and
// installs it with progress events and `flag`; logs "  {} instalado" or "  {} FALHOU: {}".
// Errors: the text of `suite`; the folder creation's system text; the install's display text.
util::Expected<void, std::string> install_runtime_blocking(const AppHandle& app, const std::string& platform,
                                                           const RuntimeRequest& request, const CancelFlag& flag);

// Saves an artifact into the request's folder under a name that takes nobody's file: the
// trimmed `fileName` when free, else "{stem}-{n}.{ext}" for the first free n of 1 to 999, else
// the stem with the current Unix time. The download goes to a temporary "{stem}.part" created
// exclusively (another free temporary name is taken when that one exists), is checked (SHA-256,
// and the signature when one that is not blank came), and is renamed into place without ever
// replacing a file: a name taken meanwhile moves the download on to the next free name. Then
// `lastDownloadDir` is set under the settings write guard. Logs "download_artifact {} -> {}",
// "download_artifact {} FALHOU: {}" or "download_artifact {} salvo em {}".
// Errors: "nome de aplicativo inválido: {}", "nome de arquivo inválido: {}" (the name as sent),
// "a pasta {} não existe", the text of `suite`, the download's display text ("cancelado pelo
// usuário"), "não foi possível salvar em {}: {}". No temporary file stays on any way out.
util::Expected<SavedArtifact, std::string> download_artifact_blocking(const AppHandle& app,
                                                                      const ArtifactRequest& request,
                                                                      const CancelFlag& flag);

// Sets every cancel flag registered under `platform`; "nenhuma instalação de {} em andamento"
// when none is. Takes only the registry's lock: safe on the UI thread.
util::Expected<void, std::string> cancel_install(const AppHandle& app, std::string_view platform);

}  // namespace commands
