#include "install/swap.h"

#include "install/marker.h"
#include "util/text.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace install::swap {

namespace fs = std::filesystem;

namespace {

// Guards the renames of every swap and recovery in this process, the set of folders whose
// old version an install holds aside, and the connector folders whose pointers an install
// claims. Never destroyed: installs may still hold one at exit.
struct Registry {
  std::mutex mutex;
  std::set<fs::path> held;
  std::multiset<fs::path> claimed;
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// True unless `path` is known to be missing: a folder that cannot be looked at is left alone.
bool present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return status.type() != fs::file_type::not_found;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Sends `folder` on its way out under the `.descartado` name of `target`, removing an older
// leftover of that name first. The rename's error, if any.
std::error_code discard(const fs::path& folder, const fs::path& target) {
  const fs::path discarded = discarded_of(target);
  remove_quietly(discarded);
  std::error_code ec;
  fs::rename(folder, discarded, ec);
  return ec;
}

// With the registry locked: a missing folder gets its aside copy back; an aside copy beside a
// present folder is discarded.
void recover_locked(const Registry& state, const fs::path& target) {
  if (state.held.contains(target)) {
    return;
  }
  const fs::path aside = aside_of(target);
  if (!present(aside)) {
    return;
  }
  if (!present(target)) {
    std::error_code ignored;
    fs::rename(aside, target, ignored);
    return;
  }
  // A copy that cannot be sent away stays aside; the next start's recovery tries again.
  (void)discard(aside, target);
}

// With the registry locked: sends the connector's version folders that neither `current` nor
// `previous` names on their way out, under their `.descartado` names, which it returns for
// removal once the lock is released. A plain file is nobody's version and stays, and names
// starting with "." are a swap's own, which recovery looks after.
std::vector<fs::path> discard_unnamed_versions_locked(const layout::Suite& suite) {
  const fs::path folder = suite.app_dir(layout::kConnector);
  const auto current = layout::read_pointer(folder, "current");
  const auto previous = layout::read_pointer(folder, "previous");
  std::vector<fs::path> discarded;
  if (!current) {
    return discarded;
  }
  std::error_code ec;
  std::error_code ignored;
  for (fs::directory_iterator it(suite.versions_dir(layout::kConnector), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = util::utf8_lossy(entry.filename().string());
    if (name != *current && name != previous && !name.starts_with('.') &&
        !fs::is_regular_file(fs::symlink_status(entry, ignored)) && !discard(entry, entry)) {
      discarded.push_back(discarded_of(entry));
    }
  }
  return discarded;
}

// The connector's release marker beside its pointers is the one of the version `current` names,
// which its version folder holds from before it moved in: an install or a rollback cut short
// between writing `current` and that marker leaves the two apart. Nothing is done when the
// folder holds no marker of that version (written by a launcher from before the markers moved
// in with the release): nothing better is known then. And a version folder that no pointer names
// (an install cut short after its folder moved in, a rollback before it removed it) goes.
void settle_connector(const layout::Suite& suite) {
  const fs::path folder = suite.app_dir(layout::kConnector);
  std::vector<fs::path> discarded;
  {
    // Held throughout, so that no install claims the pointers between the look and the change.
    const std::lock_guard lock(registry().mutex);
    if (registry().claimed.contains(folder)) {
      return;
    }
    discarded = discard_unnamed_versions_locked(suite);
    const auto current = layout::read_pointer(folder, "current");
    const auto installed =
        current ? marker::ReleaseMarker::read(suite.versions_dir(layout::kConnector) / *current) : std::nullopt;
    if (installed && installed->version == *current && marker::ReleaseMarker::read(folder) != installed) {
      // What cannot be written now is written by the next recovery.
      (void)marker::ReleaseMarker::write(folder, *installed);
    }
  }
  for (const fs::path& gone : discarded) {
    remove_quietly(gone);
  }
}

}  // namespace

fs::path aside_of(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".anterior");
}

fs::path discarded_of(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".descartado");
}

fs::path connector_tree_in_progress(const layout::Suite& suite) {
  return suite.apps_dir() / ("." + std::string(layout::kConnector) + ".novo");
}

PointersClaim::PointersClaim(const layout::Suite& suite) : folder_(suite.app_dir(layout::kConnector)) {
  const std::lock_guard lock(registry().mutex);
  registry().claimed.insert(folder_);
}

PointersClaim::PointersClaim(PointersClaim&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}

PointersClaim& PointersClaim::operator=(PointersClaim&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

PointersClaim::~PointersClaim() { release(); }

void PointersClaim::release() {
  if (folder_.empty()) {
    return;
  }
  const std::lock_guard lock(registry().mutex);
  auto& claimed = registry().claimed;
  claimed.erase(claimed.find(folder_));
  folder_.clear();
}

Aside::Aside(fs::path target) : target_(std::move(target)) {}

Aside::Aside(Aside&& other) noexcept : target_(std::exchange(other.target_, {})) {}

Aside& Aside::operator=(Aside&& other) noexcept {
  if (this != &other) {
    drop();
    target_ = std::exchange(other.target_, {});
  }
  return *this;
}

Aside::~Aside() { drop(); }

Result<void> Aside::put_back() {
  if (target_.empty()) {
    return {};
  }
  auto& state = registry();
  {
    const std::lock_guard lock(state.mutex);
    const bool replaced = present(target_);
    if (replaced) {
      if (const auto ec = discard(target_, target_)) {
        return fail(InstallError::io(ec));
      }
    }
    std::error_code ec;
    fs::rename(aside_of(target_), target_, ec);
    if (ec) {
      if (replaced) {
        std::error_code ignored;
        fs::rename(discarded_of(target_), target_, ignored);
      }
      return fail(InstallError::io(ec));
    }
    state.held.erase(target_);
  }
  remove_quietly(discarded_of(target_));
  target_.clear();
  return {};
}

void Aside::drop() {
  if (target_.empty()) {
    return;
  }
  auto& state = registry();
  {
    const std::lock_guard lock(state.mutex);
    // A copy that cannot be sent away stays aside; the next start's recovery removes it.
    (void)discard(aside_of(target_), target_);
    state.held.erase(target_);
  }
  remove_quietly(discarded_of(target_));
  target_.clear();
}

void Aside::keep_as(const fs::path& keep) {
  if (target_.empty()) {
    return;
  }
  {
    const std::lock_guard lock(registry().mutex);
    remove_quietly(keep);
    std::error_code ec;
    fs::rename(aside_of(target_), keep, ec);
    if (!ec) {
      registry().held.erase(target_);
      target_.clear();
      return;
    }
  }
  drop();
}

Result<Aside> replace(const fs::path& target, const fs::path& incoming) {
  auto& state = registry();
  const fs::path aside = aside_of(target);
  {
    const std::lock_guard lock(state.mutex);
    recover_locked(state, target);
    const bool had = present(target);
    std::error_code ec;
    if (had) {
      fs::rename(target, aside, ec);
      if (ec) {
        return fail(InstallError::io(ec));
      }
    }
    fs::rename(incoming, target, ec);
    if (ec) {
      if (had) {
        std::error_code ignored;
        fs::rename(aside, target, ignored);
      }
      return fail(InstallError::io(ec));
    }
    if (!had) {
      return Aside();
    }
    state.held.insert(target);
  }
  remove_quietly(discarded_of(target));
  return Aside(target);
}

void recover(const fs::path& target) {
  auto& state = registry();
  {
    const std::lock_guard lock(state.mutex);
    if (state.held.contains(target)) {
      return;
    }
    recover_locked(state, target);
  }
  remove_quietly(discarded_of(target));
}

void remove_whole(const fs::path& target) {
  {
    const std::lock_guard lock(registry().mutex);
    if (!present(target) || discard(target, target)) {
      return;
    }
  }
  remove_quietly(discarded_of(target));
}

void recover_app(const layout::Suite& suite, std::string_view app) {
  if (!valid_app_name(app)) {
    return;
  }
  const fs::path folder = suite.app_dir(app);
  recover(folder);
  std::error_code ec;
  if (app != layout::kConnector) {
    // An earlier launcher parked the app's `.env` here during a swap: it is the app's own and
    // wins over whatever the folder holds now.
    const fs::path parked = suite.apps_dir() / (std::string(app) + ".env-preservado");
    if (fs::is_regular_file(fs::symlink_status(parked, ec)) && fs::is_directory(fs::symlink_status(folder, ec))) {
      fs::rename(parked, suite.app_env_file(app), ec);
    }
    return;
  }
  {
    // An earlier launcher's move to version folders cut short after the flat folder left.
    const std::lock_guard lock(registry().mutex);
    const fs::path previous = suite.previous_dir(app);
    if (!present(folder) && fs::is_directory(fs::symlink_status(previous, ec))) {
      fs::rename(previous, folder, ec);
    }
  }
  const fs::path versions = suite.versions_dir(app);
  constexpr std::string_view kAside = ".anterior";
  constexpr std::string_view kDiscarded = ".descartado";
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name.front() != '.') {
      continue;
    }
    for (const std::string_view suffix : {kAside, kDiscarded}) {
      if (name.size() > suffix.size() + 1 && name.ends_with(suffix)) {
        recover(versions / name.substr(1, name.size() - 1 - suffix.size()));
      }
    }
  }
  settle_connector(suite);
}

void prune_connector_versions(const layout::Suite& suite) {
  std::vector<fs::path> discarded;
  {
    const std::lock_guard lock(registry().mutex);
    discarded = discard_unnamed_versions_locked(suite);
  }
  for (const fs::path& gone : discarded) {
    remove_quietly(gone);
  }
}

}  // namespace install::swap
