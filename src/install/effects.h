#pragma once

#include "install/app_services.h"
#include "install/download.h"
#include "install/error.h"
#include "install/executor.h"
#include "install/layout.h"
#include "install/swap.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The install effects that touch the machine: the one real implementation of
// `install::executor::Effects`.
namespace install::effects {

// Writes the release marker `.pelto-release.json` into `apps/<app>`: `platform` the app,
// `version`, `releaseId` (null when absent) and `installedAt` now. Errors: the marker
// writer's `Io`. Blocks on the disk.
Result<void> stamp_release(const layout::Suite& suite, std::string_view app, std::string_view version,
                           const std::optional<std::string>& release_id);

// Does the work of each install step. Built once per install and driven by the executor on
// one worker thread, one operation at a time (see `executor::Effects`); the only state it
// changes is the unpacked folder and the downloaded file between `extract` and `swap`.
//
// Every app but the connector lives flat in `apps/<app>`; the connector keeps each version in
// `apps/pelto-bravik/versions/<version>` behind the pointers `current` and `previous`.
class RealEffects final : public executor::Effects {
 public:
  using OnProgress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

  // `apps` is app supervision as the layer above fills it (never null); `artifact` the
  // release package, with the key its signature must verify against.
  RealEffects(layout::Suite suite, std::shared_ptr<AppServices> apps, download::ArtifactSpec artifact,
              std::optional<std::string> release_id, OnProgress progress, std::shared_ptr<std::atomic<bool>> cancel);

  // Ends the install: a swap that no rollback undid stands, so the old release it kept aside
  // goes (the connector's flat install from before the version folders is kept as
  // `apps/{app}.previous`) and the connector's version folders other than `current` and
  // `previous` are pruned; the package file and an unpacked release that was never moved in
  // are removed, so that a failed install gives its disk space back. Errors are ignored.
  ~RealEffects() override;

  // The cancel flag as it is now.
  bool cancelled() override;

  // POST /backups/run to the app on 127.0.0.1 at its listening port (30 minutes at most);
  // the answer's string "backupId". Errors: those of `porta_local`; `Step` "backup" with
  // "{app}: {client error}", "o app respondeu {status}", the JSON reader's text, or
  // "resposta sem backupId".
  Result<std::string> backup(std::string_view app) override;

  // Supervision's stop; its text becomes `Step` "stop". Blocks up to about 13 s.
  Result<StopOutcome> stop(std::string_view service) override;

  // Archives `apps/<app>` as `backups/<app>/{app}_{version}_{stamp}.zip` and keeps at most
  // three archives. Errors: those of the archive module.
  Result<std::filesystem::path> archive(std::string_view app, std::string_view version) override;

  // Downloads the package beside `downloads/{app}_{version}` (its extension replaced by
  // "tar.gz"), proves its digest and its mandatory signature, and unpacks it into that
  // staging folder, which it returns. Errors: `Step` "extract", "versão com nome de pasta
  // inválido: {}" before anything is touched; the download's and unpacking's own errors;
  // `Cancelled` when the flag was set (the package file is then removed).
  Result<std::filesystem::path> extract(std::string_view app, std::string_view version) override;

  // Moves the unpacked release into place so that a crash at any instant leaves the old or
  // the new release whole (`install::swap`): a flat app's own `.env` is copied into the new
  // release (replacing the package's), and the release marker written there, before the old
  // folder goes aside and the new one moves in; the connector gets `versions/<version>` with
  // its release marker (the same version's old folder waits aside meanwhile), the marker
  // beside its pointers before `current` names the version, and a pruned `versions` folder,
  // and an install from before the version folders is rebuilt beside it and moved in whole.
  // Then removes the package file. Errors: `Step` "swap", "nada extraído: o passo extract não
  // rodou" or "versão com nome de pasta inválido: {}"; `Io` for a file operation, with the
  // app's folder as it was when the move itself failed.
  Result<void> swap(std::string_view app, std::string_view version) override;

  // `node dist/database/migrate` of the Node runtime in the app's folder (the connector's
  // current version folder). Errors: the runner's; "passo migrate falhou: {}".
  Result<void> migrate(std::string_view app, std::uint64_t timeout_ms) override;

  // `node {script}` in the script's folder. A script inside the unpacked release that a swap
  // has since moved is run from where the swap put it. Errors: `Step` "run_script", "{}
  // não existe no artefato"; the runner's; "passo run_script falhou: {}".
  Result<void> run_script(const std::filesystem::path& script, std::uint64_t timeout_ms) override;

  // Supervision's start, saying whether it launched a process; its text becomes `Step`
  // "start".
  Result<StartOutcome> start(std::string_view service) override;

  // Polls until the app answers: the connector through its own /health (status "ok"), every
  // other app with a GET of `url` aimed at the port the app listens on now (`url` unchanged
  // while it listens on none), status 2xx. The first attempt is at once, the next ones 500 ms
  // after a failure until the time-out has passed. Errors: `Step` "healthcheck" with
  // "pelto-bravik não respondeu ao /health em {} ms" or "{target} não respondeu em {} ms".
  Result<void> healthcheck(std::string_view app, std::string_view url, std::uint64_t timeout_ms) override;

  // Brings the app's code back as it was before this install's swap: by renames when the swap
  // kept the old release aside (no free space needed; the connector also gets its pointers
  // and release marker back); nothing to do when the swap failed before it changed anything;
  // otherwise `install::archive::restore_app` from `archive`, after the failing version was
  // removed to make room. Errors: `Io`; those of the archive module.
  Result<void> restore_app(std::string_view app, const std::filesystem::path& archive) override;

  // `node dist/database/restore {backup id}` in the app's folder (the connector's current
  // version folder), 30 minutes at most. Errors: the runner's; "passo restore_database
  // falhou: {}".
  Result<void> restore_database(std::string_view app, std::string_view backup_id) override;

  // The TCP port the app listens on now. Error: `Step` "porta_local", "{} não está escutando
  // em porta nenhuma".
  Result<std::uint16_t> porta_local(std::string_view app);

 private:
  // Where the scripts of an unpacked release went when the swap moved them.
  struct Moved {
    std::filesystem::path staged;
    std::filesystem::path installed;
  };

  // What the swap changed, kept until the install ends so that a rollback can undo it by
  // renames, which need no free space.
  struct Swapped {
    std::string app;
    // The folder the swap replaced (a flat app's folder, the connector's version folder of
    // the same version, or its whole flat install from before the version folders).
    swap::Aside old;
    // The connector was moved from a flat install to version folders: `old` is that install.
    bool rebuilt = false;
    // The connector's version folders that did not exist before.
    std::vector<std::filesystem::path> created;
    // The connector's pointers and release marker as they were, and the claim that keeps
    // recovery away from them until the install ends.
    swap::PointersClaim claim;
    std::optional<std::string> current;
    std::optional<std::string> previous;
    std::optional<std::string> release_marker;
  };

  // Puts right, once per install and before anything else touches it, what a swap of `app`
  // cut short by a crash left behind.
  void settle(std::string_view app);
  // The record of what the swap of `app` changes, begun with the connector's pointers and
  // release marker as they are before the first swap.
  Swapped& swapped_for(std::string_view app);
  // Undoes `swapped`, the recorded swap, by renames, and forgets it. Errors: `Io`.
  Result<void> undo_swap(Swapped& swapped);
  // Removes the package file and an unpacked release that was not moved in.
  void remove_downloads();
  // The swap of `app` to the unpacked release `staging`, flat or into a version folder.
  Result<void> swap_flat(std::string_view app, std::string_view version, const std::filesystem::path& staging);
  Result<void> swap_versioned(std::string_view app, std::string_view version, const std::filesystem::path& staging);
  // `node` of the runtime with `args` in `cwd`, then the exit status check under `step`.
  Result<void> run_node(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                        std::uint64_t timeout_ms, const std::string& step) const;
  // The folder the app's database programs run in.
  std::filesystem::path program_dir(std::string_view app) const;

  layout::Suite suite_;
  std::shared_ptr<AppServices> apps_;
  download::ArtifactSpec artifact_;
  std::optional<std::filesystem::path> extracted_;
  std::optional<std::filesystem::path> downloaded_;
  std::optional<std::string> release_id_;
  OnProgress progress_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::optional<Moved> moved_;
  std::set<std::string, std::less<>> settled_;
  std::optional<Swapped> swapped_;
  // The apps a swap was asked for, whether or not it changed anything.
  std::set<std::string, std::less<>> swap_tried_;
};

}  // namespace install::effects
