#include "services/drivers.h"

#include "services/drivers_detail.h"

#include "install/archive.h"
#include "util/files.h"
#include "util/scope_guard.h"
#include "util/text.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace drivers {

namespace fs = std::filesystem;
using install::InstallError;

namespace {

constexpr std::size_t kMaxNameBytes = 64;
constexpr std::string_view kManifest = "driver.json";
// The manifest is written back pretty-printed, whose size grows with the square of its
// nesting depth, and the writer recurses once a level: a manifest nested deeper than this
// is refused.
constexpr int kMaxManifestDepth = 128;

struct TooDeep {};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '-'; }

bool is_version_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

template <class Allowed>
bool valid_name(std::string_view name, Allowed allowed) {
  return !name.empty() && name.size() <= kMaxNameBytes && name.front() != '.' && std::ranges::all_of(name, allowed);
}

// The manifest's digests are uppercase, unlike the artifact checksums elsewhere.
install::Result<std::string> sha256_upper(const fs::path& file) {
  auto hash = install::verify::sha256_file(file);
  if (!hash) {
    return hash;
  }
  std::ranges::transform(*hash, hash->begin(),
                         [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
  return hash;
}

using FolderId = std::pair<dev_t, ino_t>;

install::Result<FolderId> folder_id(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return install::fail(InstallError::io(util::last_error()));
  }
  return FolderId{st.st_dev, st.st_ino};
}

// `prefix` is the relative path of `folder` below the base, empty or ending in a separator;
// `chain` holds the folders walked to get here, `folder` included. A link back into one of
// them is not walked again: it would only repeat the same files without end.
install::Result<void> list_into(const fs::path& folder, const std::string& prefix, std::vector<FolderId>& chain,
                                nlohmann::json::object_t& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string relative = prefix + entry.path().filename().native();
    std::error_code type_ec;
    const bool is_folder = entry.is_directory(type_ec);
    if (type_ec) {
      return install::fail(InstallError::io(type_ec));
    }
    if (is_folder) {
      const FolderId id = TRY(folder_id(entry.path()));
      if (std::ranges::find(chain, id) != chain.end()) {
        continue;
      }
      chain.push_back(id);
      auto listed = list_into(entry.path(), relative + "/", chain, files);
      chain.pop_back();
      if (!listed) {
        return listed;
      }
      continue;
    }
    std::string key = util::utf8_lossy(relative);
    std::ranges::replace(key, '\\', '/');
    if (key == kManifest) {
      continue;
    }
    files[key] = TRY(sha256_upper(entry.path()));
  }
  if (ec) {
    return install::fail(InstallError::io(ec));
  }
  return {};
}

constexpr std::string_view kStep = "driver";

InstallError step_error(std::string message) { return InstallError::step(std::string(kStep), std::move(message)); }

void remove_all_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// One mutex per package and target being installed. Two installs of one package share the
// staging folder and the download file, so they must not overlap; an entry lives only
// while someone holds or waits for its mutex.
class PackageLocks {
 public:
  std::shared_ptr<std::mutex> of(const std::string& key) {
    const std::lock_guard lock(mutex_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = locks_[key];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      slot = held;
    }
    return held;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// Never destroyed: installs on worker threads may still take a lock while the program
// exits and static objects are torn down.
PackageLocks& package_locks() {
  static auto* const locks = new PackageLocks();
  return *locks;
}

}  // namespace

install::Result<void> detail::rewrite_manifest(const fs::path& staging) {
  const fs::path manifest_path = staging / kManifest;
  const auto text = util::read_file(manifest_path);
  if (!text || !util::is_valid_utf8(*text)) {
    return install::fail(step_error("o pacote não traz driver.json"));
  }
  const nlohmann::json::parser_callback_t bounded = [](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json& /*parsed*/) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxManifestDepth) {
      throw TooDeep{};
    }
    return true;
  };
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(*text, bounded);
  } catch (const nlohmann::json::exception& error) {
    return install::fail(step_error(fmt::format("driver.json inválido: {}", error.what())));
  } catch (const TooDeep&) {
    return install::fail(
        step_error(fmt::format("driver.json inválido: aninhado em mais de {} níveis", kMaxManifestDepth)));
  }
  const auto library = manifest.is_object() ? manifest.find("library") : manifest.end();
  if (!manifest.is_object() || library == manifest.end() || !library->is_string() ||
      library->get_ref<const std::string&>().empty()) {
    return install::fail(step_error("driver.json sem \"library\""));
  }
  const std::string library_path = library->get<std::string>();

  nlohmann::json::object_t files;
  TRY(listar(staging, staging, files));
  if (!files.contains(library_path)) {
    return install::fail(step_error(fmt::format("a biblioteca {} não está no pacote", library_path)));
  }
  manifest["files"] = std::move(files);

  // nlohmann::json keeps object keys in a std::map, so every object comes out in byte order.
  const std::string bytes = manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // A `driver.json` that the package ships as a symbolic link must not have its target
  // overwritten: the manifest is written as a new file in its place.
  std::error_code ec;
  fs::remove(manifest_path, ec);
  if (ec) {
    return install::fail(InstallError::io(ec));
  }
  if (auto written = util::write_file(manifest_path, bytes); !written) {
    return install::fail(InstallError::io(written.error()));
  }
  return {};
}

namespace {

// Whether anything (a symbolic link included) stands at `path`.
install::Result<bool> present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    return false;
  }
  if (ec) {
    return install::fail(InstallError::io(ec));
  }
  return true;
}

}  // namespace

std::optional<Package> parse(std::string_view package, std::string_view target) {
  const auto at = package.find('@');
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view id = package.substr(0, at);
  const std::string_view version = package.substr(at + 1);
  if (!valid_name(id, is_name_char) || !valid_name(version, is_version_char) || !valid_name(target, is_name_char)) {
    return std::nullopt;
  }
  return Package{std::string(id), std::string(version), std::string(target)};
}

std::optional<fs::path> driver_dir(const fs::path& connector_dir, std::string_view package, std::string_view target) {
  const auto names = parse(package, target);
  if (!names) {
    return std::nullopt;
  }
  return connector_dir / "drivers" / names->id / names->version / names->target;
}

bool is_installed(const fs::path& connector_dir, std::string_view package, std::string_view target) {
  const auto folder = driver_dir(connector_dir, package, target);
  if (!folder) {
    return false;
  }
  std::error_code ec;
  return fs::is_regular_file(*folder / kManifest, ec);
}

install::Result<void> listar(const fs::path& base, const fs::path& folder, nlohmann::json::object_t& files) {
  // Both with a final separator, so "x/" and "x" name the same folder and the base itself
  // is the relative path ".".
  const fs::path relative = (folder / "").lexically_normal().lexically_relative((base / "").lexically_normal());
  std::string prefix;
  if (!relative.empty() && relative != ".") {
    prefix = relative.native();
    if (prefix.back() != '/') {
      prefix += '/';
    }
  }
  std::vector<FolderId> chain{TRY(folder_id(folder))};
  return list_into(folder, prefix, chain, files);
}

install::Result<void> detail::swap_in(const fs::path& staging, const fs::path& installed, const fs::path& aside) {
  const auto has_installed = present(installed);
  if (!has_installed) {
    return install::fail(has_installed.error());
  }
  std::error_code ec;
  bool has_aside = false;
  if (*has_installed) {
    // A copy aside next to an installed one is the leftover of a finished replacement.
    remove_all_quietly(aside);
    fs::rename(installed, aside, ec);
    if (ec) {
      return install::fail(InstallError::io(ec));
    }
    has_aside = true;
  } else {
    // Without an installed copy, one aside is the last working copy of an interrupted
    // replacement: it is kept until the new folder is in place.
    const auto leftover = present(aside);
    has_aside = leftover && *leftover;
  }
  fs::rename(staging, installed, ec);
  if (ec) {
    if (has_aside) {
      std::error_code ignored;
      fs::rename(aside, installed, ignored);
    }
    return install::fail(InstallError::io(ec));
  }
  if (has_aside) {
    remove_all_quietly(aside);
  }
  return {};
}

install::Result<fs::path> install(const fs::path& connector_dir, const fs::path& downloads_dir,
                                  std::string_view package, std::string_view target,
                                  const install::download::ArtifactSpec& artifact,
                                  const install::download::Progress& progress) {
  const auto names = parse(package, target);
  const auto installed = driver_dir(connector_dir, package, target);
  if (!names || !installed) {
    return install::fail(step_error(fmt::format("pacote ou alvo inválido: {} / {}", package, target)));
  }
  const std::shared_ptr<std::mutex> package_lock = package_locks().of(fmt::format("{}|{}", package, target));
  const std::lock_guard hold(*package_lock);

  const fs::path zip = downloads_dir / fmt::format("driver_{}_{}_{}.zip", names->id, names->version, names->target);
  TRY(install::download::download_verified(artifact, zip, progress));
  const util::ArmedScopeGuard remove_zip([&zip] { remove_all_quietly(zip); });

  // The target never holds a dot, so neither name can be another package's folder.
  const fs::path staging = installed->parent_path() / (names->target + ".tmp");
  const fs::path aside = installed->parent_path() / (names->target + ".old");
  remove_all_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) {
    return install::fail(InstallError::io(ec));
  }

  util::ArmedScopeGuard remove_staging([&staging] { remove_all_quietly(staging); });
  TRY(install::archive::extract_zip(zip, staging));
  TRY(detail::rewrite_manifest(staging));
  // From here on a failure leaves the staging folder for the next install to clear.
  remove_staging.disarm();
  TRY(detail::swap_in(staging, *installed, aside));
  return *installed;
}

}  // namespace drivers
