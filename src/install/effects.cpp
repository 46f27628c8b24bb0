#include "install/effects.h"

#include "install/archive.h"
#include "install/effects_detail.h"
#include "install/marker.h"
#include "install/process.h"
#include "install/runtime.h"
#include "install/swap.h"
#include "util/files.h"
#include "util/http.h"
#include "util/json.h"
#include "util/time.h"

#include <fmt/format.h>

#include <thread>

namespace install::effects {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using layout::kConnector;

// A backup and a database restore move a whole database.
constexpr auto kBackupTimeout = std::chrono::seconds(1800);
constexpr std::uint64_t kRestoreDatabaseTimeoutMs = 1'800'000;

// Health polling: one request at most this long, and this pause after a failed attempt.
constexpr auto kHealthRequestTimeout = std::chrono::seconds(5);
constexpr auto kHealthPause = std::chrono::milliseconds(500);

InstallError io(const std::error_code& ec) { return InstallError::io(ec); }

std::string invalid_version(std::string_view version) {
  return fmt::format("versão com nome de pasta inválido: {}", version);
}

}  // namespace

namespace detail {

std::string with_port(std::string_view url, std::uint16_t port) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) {
    return std::string(url);
  }
  const std::string_view scheme = url.substr(0, separator);
  const std::string_view rest = url.substr(separator + 3);
  // The authority ends where the path, the query or the fragment begins.
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // A port follows the last ":" unless that ":" lies inside a bracketed IPv6 address.
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  const std::string_view host = has_port ? authority.substr(0, colon) : authority;
  return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

Result<std::string> read_backup_answer(std::string_view body) {
  const auto value = util::json::parse_strict(body);
  if (!value) {
    return fail(InstallError::step("backup", value.error()));
  }
  if (!value->is_object()) {
    return fail(InstallError::step("backup", "resposta sem backupId"));
  }
  const auto id = value->find("backupId");
  if (id == value->end() || !id->is_string()) {
    return fail(InstallError::step("backup", "resposta sem backupId"));
  }
  return id->get<std::string>();
}

fs::path package_file(const fs::path& staging) {
  fs::path package = staging;
  package.replace_extension("tar.gz");
  return package;
}

}  // namespace detail

namespace {

marker::ReleaseMarker release_marker(std::string_view app, std::string_view version,
                                     const std::optional<std::string>& release_id) {
  return marker::ReleaseMarker{
      .platform = std::string(app),
      .version = std::string(version),
      .release_id = release_id,
      .installed_at = util::now_rfc3339(),
  };
}

}  // namespace

Result<void> stamp_release(const layout::Suite& suite, std::string_view app, std::string_view version,
                           const std::optional<std::string>& release_id) {
  return marker::ReleaseMarker::write(suite.app_dir(app), release_marker(app, version, release_id));
}

RealEffects::RealEffects(layout::Suite suite, std::shared_ptr<AppServices> apps, download::ArtifactSpec artifact,
                         std::optional<std::string> release_id, OnProgress progress,
                         std::shared_ptr<std::atomic<bool>> cancel)
    : suite_(std::move(suite)),
      apps_(std::move(apps)),
      artifact_(std::move(artifact)),
      release_id_(std::move(release_id)),
      progress_(std::move(progress)),
      cancel_(std::move(cancel)) {}

bool RealEffects::cancelled() { return cancel_ && cancel_->load(); }

void RealEffects::settle(std::string_view app) {
  if (settled_.insert(std::string(app)).second) {
    swap::recover_app(suite_, app);
  }
}

Result<std::uint16_t> RealEffects::porta_local(std::string_view app) {
  if (const auto port = apps_->local_port(suite_, app)) {
    return *port;
  }
  return fail(InstallError::step("porta_local", fmt::format("{} não está escutando em porta nenhuma", app)));
}

Result<std::string> RealEffects::backup(std::string_view app) {
  settle(app);
  const auto port = TRY(porta_local(app));
  util::http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/backups/run", port);
  request.options.total_timeout = kBackupTimeout;
  request.options.loopback = true;
  request.options.follow_redirects = false;
  const auto response = util::http::request(request);
  if (!response) {
    return fail(InstallError::step("backup", fmt::format("{}: {}", app, response.error())));
  }
  if (response->status < 200 || response->status > 299) {
    return fail(
        InstallError::step("backup", fmt::format("o app respondeu {}", util::http::status_text(response->status))));
  }
  return detail::read_backup_answer(response->body);
}

Result<StopOutcome> RealEffects::stop(std::string_view service) {
  settle(service);
  auto stopped = apps_->stop(suite_, service);
  if (!stopped) {
    return fail(InstallError::step("stop", std::move(stopped.error())));
  }
  return *stopped;
}

Result<StartOutcome> RealEffects::start(std::string_view service) {
  settle(service);
  auto started = apps_->start(suite_, service);
  if (!started) {
    return fail(InstallError::step("start", std::move(started.error())));
  }
  return *started;
}

Result<fs::path> RealEffects::archive(std::string_view app, std::string_view version) {
  settle(app);
  const std::string stamp = archive::stamp(std::chrono::system_clock::now());
  auto written = TRY(archive::archive_app(suite_, app, version, stamp));
  TRY(archive::prune_archives(suite_, app, written));
  return written;
}

Result<fs::path> RealEffects::extract(std::string_view app, std::string_view version) {
  settle(app);
  if (!layout::valid_version_folder(version)) {
    return fail(InstallError::step("extract", invalid_version(version)));
  }
  fs::path staging = suite_.staging_dir(app, version);
  const fs::path package = detail::package_file(staging);
  // What an earlier extract of this install left is replaced here.
  remove_downloads();
  const download::Progress progress{progress_, cancel_};
  TRY(download::download_verified(artifact_, package, progress));
  downloaded_ = package;
  if (cancelled()) {
    remove_downloads();
    return fail(InstallError::cancelled());
  }
  extracted_ = staging;
  if (auto unpacked = download::extract_tar_gz(package, staging); !unpacked) {
    // A full disk must not stay full: the package and what was unpacked of it go.
    remove_downloads();
    return fail(std::move(unpacked.error()));
  }
  moved_.reset();
  return staging;
}

Result<void> RealEffects::swap(std::string_view app, std::string_view version) {
  settle(app);
  swap_tried_.insert(std::string(app));
  if (!extracted_) {
    return fail(InstallError::step("swap", "nada extraído: o passo extract não rodou"));
  }
  // A copy: the swap forgets `extracted_` once the release is in place.
  const fs::path staging = *extracted_;
  if (app == kConnector) {
    return swap_versioned(app, version, staging);
  }
  return swap_flat(app, version, staging);
}

namespace {

// Regular files only: a link or anything else at the name is not the app's `.env`.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Writes a copy of the `.env` at `from` as `folder/.env`, mode 0600 from its first byte,
// replacing what the folder holds under that name.
Result<void> copy_env(const fs::path& from, const fs::path& folder) {
  auto bytes = util::read_file(from);
  if (!bytes) {
    return fail(io(bytes.error()));
  }
  if (auto written = util::replace_file(folder / ".env", folder / ".env.tmp", *bytes, 0600); !written) {
    return fail(io(written.error()));
  }
  return {};
}

// Writes the release marker into the unpacked release `staging`, which must be there (the
// marker writer would make an empty one).
Result<void> mark_release(const fs::path& staging, const marker::ReleaseMarker& stamp) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(staging, ec))) {
    return fail(io(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return marker::ReleaseMarker::write(staging, stamp);
}

Result<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(io(ec));
  }
  return {};
}

}  // namespace

Result<void> RealEffects::swap_flat(std::string_view app, std::string_view version, const fs::path& staging) {
  const fs::path app_dir = suite_.app_dir(app);
  const fs::path env = suite_.app_env_file(app);
  // Left by an earlier launcher whose swap was cut short: the app's own `.env`.
  const fs::path parked = suite_.apps_dir() / (std::string(app) + ".env-preservado");

  // The app's own `.env` travels inside the new release, replacing the package's, so that the
  // folder holds it at every instant of the swap.
  const bool env_kept = regular_file(env);
  const bool env_parked = !env_kept && regular_file(parked);
  if (env_kept || env_parked) {
    TRY(copy_env(env_kept ? env : parked, staging));
  }
  // So is the release marker, so that the new release is never in place without it.
  TRY(mark_release(staging, release_marker(app, version, release_id_)));
  TRY(make_folders(suite_.apps_dir()));
  auto old = TRY(swap::replace(app_dir, staging));
  moved_ = Moved{staging, app_dir};
  extracted_.reset();
  // The old release waits aside until the install ends, for a rollback that needs no space.
  Swapped& swapped = swapped_for(app);
  if (!swapped.old) {
    swapped.old = std::move(old);
  }
  if (env_parked) {
    std::error_code ignored;
    fs::remove(parked, ignored);
  }
  remove_downloads();
  return {};
}

Result<void> RealEffects::swap_versioned(std::string_view app, std::string_view version, const fs::path& staging) {
  if (!layout::valid_version_folder(version)) {
    return fail(InstallError::step("swap", invalid_version(version)));
  }
  const fs::path app_dir = suite_.app_dir(app);
  const fs::path previous_dir = suite_.previous_dir(app);
  const fs::path versions = suite_.versions_dir(app);
  const fs::path target = versions / version;
  std::error_code ec;
  std::error_code ignored;

  const auto current = layout::read_pointer(app_dir, "current");
  Swapped& swapped = swapped_for(app);
  // The release marker is in the version folder before the folder moves in, and beside the
  // pointers once `current` names the version: a kill between those two writes leaves the
  // marker beside the pointers naming the version before, which recovery replaces by the one
  // in the folder `current` names (`swap::recover_app`).
  const marker::ReleaseMarker stamp = release_marker(app, version, release_id_);
  if (current) {
    fs::remove_all(previous_dir, ignored);
  } else if (fs::is_directory(fs::symlink_status(app_dir, ec))) {
    // An install from before the version folders: the new tree (its `.env`, the version, the
    // pointer) is built beside it and moved in whole; the old folder is kept beside.
    const fs::path tree = swap::connector_tree_in_progress(suite_);
    fs::remove_all(tree, ignored);
    TRY(make_folders(tree / "versions"));
    if (regular_file(app_dir / ".env")) {
      TRY(copy_env(app_dir / ".env", tree));
    }
    fs::rename(staging, tree / "versions" / version, ec);
    if (ec) {
      return fail(io(ec));
    }
    extracted_.reset();
    TRY(marker::ReleaseMarker::write(tree / "versions" / version, stamp));
    TRY(marker::ReleaseMarker::write(tree, stamp));
    TRY(layout::write_pointer(tree, "current", version));
    fs::remove_all(previous_dir, ignored);
    auto old = TRY(swap::replace(app_dir, tree));
    moved_ = Moved{staging, target};
    swapped.old = std::move(old);
    swapped.rebuilt = true;
    remove_downloads();
    return {};
  }

  TRY(make_folders(versions));
  TRY(mark_release(staging, stamp));
  // The same version again replaces its folder: the old one waits aside until the install
  // ends. Other version folders stay until then too; the pruning comes at the end.
  auto old = TRY(swap::replace(target, staging));
  moved_ = Moved{staging, target};
  extracted_.reset();
  if (!old) {
    swapped.created.push_back(target);
  } else if (!swapped.old) {
    swapped.old = std::move(old);
  }
  if (current && *current != version) {
    TRY(layout::write_pointer(app_dir, "previous", *current));
  }
  TRY(layout::write_pointer(app_dir, "current", version));
  TRY(marker::ReleaseMarker::write(app_dir, stamp));
  remove_downloads();
  return {};
}

Result<void> RealEffects::run_node(const std::vector<std::string>& args, const fs::path& cwd, std::uint64_t timeout_ms,
                                   const std::string& step) const {
  const std::string node = (suite_.runtime_bin_dir(runtime::NODE.dir) / "node").string();
  process::RunOptions options;
  options.cwd = cwd;
  auto output = TRY(process::run_with_options(node, args, options, timeout_ms));
  TRY(process::require_success(step, std::move(output)));
  return {};
}

fs::path RealEffects::program_dir(std::string_view app) const {
  // The connector's programs live in its version folders, not beside its pointers.
  return app == kConnector ? suite_.current_version_dir(app) : suite_.app_dir(app);
}

Result<void> RealEffects::migrate(std::string_view app, std::uint64_t timeout_ms) {
  settle(app);
  return run_node({"dist/database/migrate"}, program_dir(app), timeout_ms, "migrate");
}

Result<void> RealEffects::restore_database(std::string_view app, std::string_view backup_id) {
  settle(app);
  return run_node({"dist/database/restore", std::string(backup_id)}, program_dir(app), kRestoreDatabaseTimeoutMs,
                  "restore_database");
}

Result<void> RealEffects::run_script(const fs::path& script, std::uint64_t timeout_ms) {
  fs::path path = script;
  if (moved_ && !extracted_) {
    const fs::path inside = script.lexically_relative(moved_->staged);
    if (!inside.empty() && *inside.begin() != "..") {
      path = moved_->installed / inside;
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return fail(InstallError::step("run_script", fmt::format("{} não existe no artefato", path.string())));
  }
  return run_node({path.string()}, path.parent_path(), timeout_ms, "run_script");
}

Result<void> RealEffects::healthcheck(std::string_view app, std::string_view url, std::uint64_t timeout_ms) {
  settle(app);
  const auto deadline = util::deadline_after(std::chrono::steady_clock::now(), timeout_ms);
  if (app == kConnector) {
    for (;;) {
      if (apps_->connector_status() == "ok") {
        return {};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(InstallError::step("healthcheck",
                                       fmt::format("pelto-bravik não respondeu ao /health em {} ms", timeout_ms)));
      }
      std::this_thread::sleep_for(kHealthPause);
    }
  }
  for (;;) {
    const auto port = porta_local(app);
    util::http::Request request;
    request.url = port ? detail::with_port(url, *port) : std::string(url);
    request.options.total_timeout = kHealthRequestTimeout;
    request.options.connect_timeout = kHealthRequestTimeout;
    request.options.loopback = true;
    // The plan's address was checked to be on this machine; a redirect must not leave it.
    request.options.follow_redirects = false;
    if (const auto response = util::http::request(request);
        response && response->status >= 200 && response->status <= 299) {
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(InstallError::step("healthcheck", fmt::format("{} não respondeu em {} ms", request.url, timeout_ms)));
    }
    std::this_thread::sleep_for(kHealthPause);
  }
}

Result<void> RealEffects::restore_app(std::string_view app, const fs::path& archive) {
  settle(app);
  if (swapped_ && swapped_->app == app && (swapped_->old || !swapped_->created.empty())) {
    return undo_swap(*swapped_);
  }
  // A flat app's record is made once its new folder is in place, with no old one when none was
  // there; the connector's is begun before its swap changes anything.
  const bool moved_in = swapped_ && swapped_->app == app && app != kConnector;
  if (swap_tried_.contains(app) && !moved_in) {
    // The swap failed before it changed anything: the code is still the archived one.
    return {};
  }
  // Nothing of the old code is at hand: the archive brings it back, into the room the
  // failing version leaves.
  swap::remove_whole(suite_.app_dir(app));
  return archive::restore_app(suite_, app, archive);
}

Result<void> RealEffects::undo_swap(Swapped& swapped) {
  const fs::path app_dir = suite_.app_dir(swapped.app);
  if (swapped.rebuilt) {
    TRY(swapped.old.put_back());
    swapped_.reset();
    return {};
  }
  if (swapped.app != kConnector) {
    TRY(swapped.old.put_back());
    swapped_.reset();
    return {};
  }
  // The connector: the replaced version folder comes back, then the release marker and the
  // pointers as they were; the version folders this install made go last, once no pointer names
  // them, so that `current` names a whole folder at every instant. The marker goes back before
  // `current`: a kill between the two leaves `current` naming the version installed, whose own
  // marker, in its folder, recovery puts back beside the pointers.
  TRY(swapped.old.put_back());
  const fs::path marker_file = app_dir / marker::ReleaseMarker::kFileName;
  if (swapped.release_marker) {
    const fs::path temp = app_dir / (std::string(marker::ReleaseMarker::kFileName) + ".tmp");
    if (auto written = util::replace_file(marker_file, temp, *swapped.release_marker); !written) {
      return fail(io(written.error()));
    }
  } else {
    std::error_code ignored;
    fs::remove(marker_file, ignored);
  }
  for (const auto& [name, value] : {std::pair{"current", &swapped.current}, std::pair{"previous", &swapped.previous}}) {
    if (*value) {
      TRY(layout::write_pointer(app_dir, name, **value));
    } else {
      std::error_code ignored;
      fs::remove(app_dir / name, ignored);
    }
  }
  for (const fs::path& created : swapped.created) {
    swap::remove_whole(created);
  }
  swapped_.reset();
  return {};
}

RealEffects::Swapped& RealEffects::swapped_for(std::string_view app) {
  if (!swapped_) {
    // Moved in: clang does not take the nested struct as default-constructible here.
    swapped_.emplace(Swapped{});
    swapped_->app = std::string(app);
    if (app == kConnector) {
      const fs::path app_dir = suite_.app_dir(app);
      swapped_->claim = swap::PointersClaim(suite_);
      swapped_->current = layout::read_pointer(app_dir, "current");
      swapped_->previous = layout::read_pointer(app_dir, "previous");
      if (auto bytes = util::read_file(app_dir / marker::ReleaseMarker::kFileName, util::kOwnSmallFile)) {
        swapped_->release_marker = std::move(*bytes);
      }
    }
  }
  return *swapped_;
}

void RealEffects::remove_downloads() {
  std::error_code ignored;
  if (extracted_) {
    fs::remove_all(*extracted_, ignored);
    extracted_.reset();
  }
  if (downloaded_) {
    fs::remove(*downloaded_, ignored);
    downloaded_.reset();
  }
}

RealEffects::~RealEffects() {
  // The install has ended. A swap that no rollback undid stands: the old release goes (the
  // connector's flat install from before the version folders is kept as `{app}.previous`,
  // and its version folders are pruned).
  if (swapped_) {
    if (swapped_->rebuilt) {
      swapped_->old.keep_as(suite_.previous_dir(swapped_->app));
    }
    swapped_->old.drop();
    if (swapped_->app == kConnector) {
      swap::prune_connector_versions(suite_);
    }
    swapped_.reset();
  }
  // Whatever the outcome, the package and an unpacked release that was never moved in go.
  remove_downloads();
}

}  // namespace install::effects
