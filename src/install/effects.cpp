#include "install/effects.h"

#include "bravik.h"
#include "install/archive.h"
#include "install/effects_detail.h"
#include "install/marker.h"
#include "install/process.h"
#include "install/runtime.h"
#include "supervise.h"
#include "util/http.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

#include <fmt/format.h>

#include <thread>

namespace install::effects {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The connector service, the one app kept in version folders.
constexpr std::string_view kConnector = supervise::kConnector;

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
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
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

Result<void> stamp_release(const layout::Suite& suite, std::string_view app, std::string_view version,
                           const std::optional<std::string>& release_id) {
  return marker::ReleaseMarker::write(suite.app_dir(app), marker::ReleaseMarker{
                                                              .platform = std::string(app),
                                                              .version = std::string(version),
                                                              .release_id = release_id,
                                                              .installed_at = util::now_rfc3339(),
                                                          });
}

RealEffects::RealEffects(layout::Suite suite, download::ArtifactSpec artifact, std::optional<std::string> release_id,
                         OnProgress progress, std::shared_ptr<std::atomic<bool>> cancel, std::string public_key)
    : suite_(std::move(suite)),
      artifact_(std::move(artifact)),
      release_id_(std::move(release_id)),
      progress_(std::move(progress)),
      cancel_(std::move(cancel)),
      public_key_(std::move(public_key)) {}

bool RealEffects::cancelled() { return cancel_ && cancel_->load(); }

Result<std::uint16_t> RealEffects::porta_local(std::string_view app) {
  if (const auto port = supervise::local_port(suite_, app)) {
    return *port;
  }
  return fail(InstallError::step("porta_local", fmt::format("{} não está escutando em porta nenhuma", app)));
}

Result<std::string> RealEffects::backup(std::string_view app) {
  const auto port = porta_local(app);
  if (!port) {
    return fail(port.error());
  }
  util::http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/backups/run", *port);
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

Result<void> RealEffects::stop(std::string_view service) {
  if (auto stopped = supervise::stop(suite_, service); !stopped) {
    return fail(InstallError::step("stop", std::move(stopped.error())));
  }
  return {};
}

Result<void> RealEffects::start(std::string_view service) {
  if (auto started = supervise::start(suite_, service); !started) {
    return fail(InstallError::step("start", std::move(started.error())));
  }
  return {};
}

Result<fs::path> RealEffects::archive(std::string_view app, std::string_view version) {
  const std::string stamp = archive::stamp(std::chrono::system_clock::now());
  auto written = archive::archive_app(suite_, app, version, stamp);
  if (!written) {
    return fail(std::move(written.error()));
  }
  if (auto pruned = archive::prune_archives(suite_, app, *written); !pruned) {
    return fail(std::move(pruned.error()));
  }
  return written;
}

Result<fs::path> RealEffects::extract(std::string_view app, std::string_view version) {
  if (!layout::valid_version_folder(version)) {
    return fail(InstallError::step("extract", invalid_version(version)));
  }
  const fs::path staging = suite_.staging_dir(app, version);
  const fs::path package = detail::package_file(staging);
  const download::Progress progress{progress_, cancel_};
  if (auto fetched = download::download_verified(artifact_, package, progress, public_key_); !fetched) {
    return fail(std::move(fetched.error()));
  }
  if (cancelled()) {
    std::error_code ignored;
    fs::remove(package, ignored);
    return fail(InstallError::cancelled());
  }
  if (auto unpacked = download::extract_tar_gz(package, staging); !unpacked) {
    return fail(std::move(unpacked.error()));
  }
  downloaded_ = package;
  extracted_ = staging;
  moved_.reset();
  return staging;
}

Result<void> RealEffects::swap(std::string_view app, std::string_view version) {
  if (!extracted_) {
    return fail(InstallError::step("swap", "nada extraído: o passo extract não rodou"));
  }
  if (app == kConnector) {
    return swap_versioned(app, version);
  }
  return swap_flat(app, version);
}

Result<void> RealEffects::swap_flat(std::string_view app, std::string_view version) {
  const fs::path app_dir = suite_.app_dir(app);
  const fs::path env = suite_.app_env_file(app);
  const fs::path parked = suite_.apps_dir() / (std::string(app) + ".env-preservado");
  std::error_code ec;

  bool env_parked = false;
  if (fs::is_regular_file(env, ec)) {
    fs::rename(env, parked, ec);
    if (ec) {
      return fail(io(ec));
    }
    env_parked = true;
  }
  // The app's secrets never stay parked: whatever failed, the `.env` goes back into the app
  // folder (made again if the old one is gone), where the rollback's restore also finds it.
  const auto fail_with_env_back = [&](const std::error_code& error) {
    if (env_parked) {
      std::error_code ignored;
      fs::create_directories(app_dir, ignored);
      fs::remove(env, ignored);
      fs::rename(parked, env, ignored);
    }
    return fail(io(error));
  };

  if (fs::symlink_status(app_dir, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(app_dir, ec);
    if (ec) {
      return fail_with_env_back(ec);
    }
  }
  ec.clear();
  fs::create_directories(suite_.apps_dir(), ec);
  if (ec) {
    return fail_with_env_back(ec);
  }
  fs::rename(*extracted_, app_dir, ec);
  if (ec) {
    return fail_with_env_back(ec);
  }
  moved_ = Moved{*extracted_, app_dir};
  extracted_.reset();

  if (env_parked) {
    // The package's own `.env` gives way to the app's.
    std::error_code ignored;
    fs::remove(env, ignored);
    fs::rename(parked, env, ec);
    if (ec) {
      return fail(io(ec));
    }
  }
  return finish_swap(app, version);
}

Result<void> RealEffects::swap_versioned(std::string_view app, std::string_view version) {
  if (!layout::valid_version_folder(version)) {
    return fail(InstallError::step("swap", invalid_version(version)));
  }
  const fs::path app_dir = suite_.app_dir(app);
  const fs::path previous_dir = suite_.previous_dir(app);
  const fs::path versions = suite_.versions_dir(app);
  std::error_code ec;
  std::error_code ignored;

  const auto current = layout::read_pointer(app_dir, "current");
  if (current) {
    fs::remove_all(previous_dir, ignored);
  } else if (fs::is_directory(app_dir, ec)) {
    // An install from before the version folders: keep it beside, with its `.env` copied.
    fs::remove_all(previous_dir, ignored);
    fs::rename(app_dir, previous_dir, ec);
    if (ec) {
      return fail(io(ec));
    }
    fs::create_directory(app_dir, ec);
    if (ec) {
      return fail(io(ec));
    }
    if (fs::is_regular_file(previous_dir / ".env", ignored)) {
      fs::copy_file(previous_dir / ".env", app_dir / ".env", ec);
      if (ec) {
        return fail(io(ec));
      }
    }
  }
  ec.clear();
  fs::create_directories(versions, ec);
  if (ec) {
    return fail(io(ec));
  }
  const fs::path target = versions / version;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(target, ec);
    if (ec) {
      return fail(io(ec));
    }
  }
  ec.clear();
  fs::rename(*extracted_, target, ec);
  if (ec) {
    return fail(io(ec));
  }
  moved_ = Moved{*extracted_, target};
  extracted_.reset();

  if (current && *current != version) {
    if (auto written = layout::write_pointer(app_dir, "previous", *current); !written) {
      return written;
    }
  }
  if (auto written = layout::write_pointer(app_dir, "current", version); !written) {
    return written;
  }

  const auto previous = layout::read_pointer(app_dir, "previous");
  fs::directory_iterator listing(versions, ec);
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) {
    const fs::path entry = listing->path();
    const std::string name = util::utf8_lossy(entry.filename().string());
    // Old version folders go; a plain file is nobody's version and stays.
    if (name != version && name != previous && !fs::is_regular_file(fs::symlink_status(entry, ignored))) {
      fs::remove_all(entry, ignored);
    }
  }
  if (ec) {
    return fail(io(ec));
  }

  if (auto finished = finish_swap(app, version); !finished) {
    return finished;
  }
  fs::copy_file(app_dir / marker::ReleaseMarker::kFileName, target / marker::ReleaseMarker::kFileName,
                fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return fail(io(ec));
  }
  return {};
}

Result<void> RealEffects::finish_swap(std::string_view app, std::string_view version) {
  if (downloaded_) {
    std::error_code ignored;
    fs::remove(*downloaded_, ignored);
    downloaded_.reset();
  }
  return stamp_release(suite_, app, version, release_id_);
}

Result<void> RealEffects::run_node(const std::vector<std::string>& args, const fs::path& cwd, std::uint64_t timeout_ms,
                                   const std::string& step) const {
  const std::string node = (suite_.runtime_bin_dir(runtime::NODE.dir) / "node").string();
  process::RunOptions options;
  options.cwd = cwd;
  auto output = process::run_with_options(node, args, options, timeout_ms);
  if (!output) {
    return fail(std::move(output.error()));
  }
  if (auto checked = process::require_success(step, std::move(*output)); !checked) {
    return fail(std::move(checked.error()));
  }
  return {};
}

fs::path RealEffects::program_dir(std::string_view app) const {
  // The connector's programs live in its version folders, not beside its pointers.
  return app == kConnector ? suite_.current_version_dir(app) : suite_.app_dir(app);
}

Result<void> RealEffects::migrate(std::string_view app, std::uint64_t timeout_ms) {
  return run_node({"dist/database/migrate"}, program_dir(app), timeout_ms, "migrate");
}

Result<void> RealEffects::restore_database(std::string_view app, std::string_view backup_id) {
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
  const auto deadline = util::deadline_after(std::chrono::steady_clock::now(), timeout_ms);
  if (app == kConnector) {
    for (;;) {
      if (const auto health = bravik::health(); health && health->status == "ok") {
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
  return archive::restore_app(suite_, app, archive);
}

}  // namespace install::effects
