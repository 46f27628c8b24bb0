#include "install/runtime.h"

#include "install/log.h"
#include "install/postgres.h"
#include "util/files.h"
#include "util/json.h"
#include "util/scope_guard.h"
#include "util/time.h"

#include <fmt/format.h>

namespace install::runtime {

namespace fs = std::filesystem;
using util::json::Json;

namespace {

constexpr std::array<std::string_view, 1> kNodeBinaries{"node"};
constexpr std::string_view kTarget = "linux-x64";

fs::path tree_dir(const layout::Suite& suite, const Runtime& runtime) { return suite.root / "runtime" / runtime.dir; }

// True when something (even a dangling link) stands at `path`.
bool occupied(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string marker_text(std::string_view version, const std::optional<std::string>& release_id) {
  Json object = Json::object();
  object["version"] = version;
  object["target"] = kTarget;
  object["releaseId"] = util::json::or_null(release_id);
  object["installedAt"] = util::now_rfc3339();
  return util::json::pretty(object);
}

util::Expected<RuntimeMarker, std::string> marker_from_json(const Json& value) {
  const auto fields = TRY(util::json::Fields::of(value));
  RuntimeMarker marker;
  marker.version = TRY(fields.string("version"));
  marker.target = TRY(fields.string("target"));
  marker.release_id = TRY(fields.optional_string("releaseId"));
  marker.installed_at = TRY(fields.string("installedAt"));
  return marker;
}

// Removes the installed tree, renames the staged one into its place and writes the marker.
Result<void> swap_in(const layout::Suite& suite, const Runtime& runtime, const fs::path& staged,
                     std::string_view version, const std::optional<std::string>& release_id) {
  const fs::path target = tree_dir(suite, runtime);
  std::error_code ec;
  if (occupied(target)) {
    fs::remove_all(target, ec);
    if (ec) {
      return fail(InstallError::io(ec));
    }
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  fs::rename(staged, target, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  if (auto written = util::replace_file(target / RuntimeMarker::kFileName, marker_text(version, release_id));
      !written) {
    return fail(InstallError::io(written.error()));
  }
  return {};
}

}  // namespace

const Runtime POSTGRES{"pelto-postgres", postgres::kRuntimeDir, postgres::kPrograms, &postgres::stop,
                       &postgres::ensure_running};
const Runtime NODE{"pelto-node", "node", kNodeBinaries, nullptr, nullptr};
const std::array<const Runtime*, 2> ALL{&POSTGRES, &NODE};

Result<void> install(const layout::Suite& suite, const Runtime& runtime, const download::ArtifactSpec& artifact,
                     std::string_view version, const std::optional<std::string>& release_id,
                     const download::Progress& progress) {
  if (!layout::valid_version_folder(version)) {
    return fail(InstallError::step("install_runtime", fmt::format("versão com nome de pasta inválido: {}", version)));
  }
  const fs::path staged = suite.staging_dir(runtime.artifact, version);
  fs::path archive = staged;
  archive.replace_extension("tar.gz");

  TRY(download::download_verified(artifact, archive, progress));
  // An archive that does not unpack stays in `downloads` with what it unpacked.
  TRY(download::extract_tar_gz(archive, staged));
  std::error_code ignored;
  const util::ArmedScopeGuard remove_archive([&] { fs::remove(archive, ignored); });
  util::ArmedScopeGuard remove_staging([&] { fs::remove_all(staged, ignored); });
  TRY(place(suite, runtime, staged, version, release_id));
  remove_staging.disarm();
  return {};
}

Result<void> place(const layout::Suite& suite, const Runtime& runtime, const fs::path& staged, std::string_view version,
                   const std::optional<std::string>& release_id) {
  if (auto checked = check_binaries(staged, runtime.binaries); !checked) {
    return checked;
  }
  bool stopped = false;
  if (runtime.before_remove != nullptr) {
    auto before = runtime.before_remove(suite);
    if (!before) {
      return fail(std::move(before.error()));
    }
    stopped = *before;
  }
  auto swapped = swap_in(suite, runtime, staged, version, release_id);
  if (!stopped || runtime.after_replace == nullptr) {
    return swapped;
  }
  // What ran from the old tree (the local database server) must not stay down because its
  // package was replaced, also when the replacement went wrong half way.
  auto started = runtime.after_replace(suite);
  if (started) {
    return swapped;
  }
  if (!swapped) {
    log::write(suite, fmt::format("  {}: não voltou a rodar depois da troca do pacote: {}", runtime.artifact,
                                  started.error().display()));
    return swapped;
  }
  return started;
}

Result<void> check_binaries(const fs::path& folder, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / "bin" / name, ec)) {
      return fail(InstallError::step("install_runtime", fmt::format("o pacote não traz bin/{}", name)));
    }
  }
  return {};
}

bool is_installed(const layout::Suite& suite, const Runtime& runtime) {
  return check_binaries(tree_dir(suite, runtime), runtime.binaries).has_value();
}

std::optional<RuntimeMarker> read_marker(const layout::Suite& suite, const Runtime& runtime) {
  const auto value = util::json::read_object_file(tree_dir(suite, runtime) / RuntimeMarker::kFileName);
  if (!value) {
    return std::nullopt;
  }
  auto marker = marker_from_json(*value);
  return marker ? std::optional(std::move(*marker)) : std::nullopt;
}

Result<void> uninstall(const layout::Suite& suite, const Runtime& runtime) {
  if (runtime.before_remove != nullptr) {
    if (auto before = runtime.before_remove(suite); !before) {
      return fail(std::move(before.error()));
    }
  }
  const fs::path target = tree_dir(suite, runtime);
  if (!occupied(target)) {
    return {};
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  return {};
}

}  // namespace install::runtime
