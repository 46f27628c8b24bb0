#include "support/unpack_check.h"

#include "support/fuzz_support.h"
#include "util/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

namespace fuzz_support {

namespace fs = std::filesystem;

namespace {

constexpr int kDepth = 8;

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return relative.empty() || (relative.is_relative() && *relative.begin() != "..");
}

std::string link_target(const fs::path& link) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  FUZZ_CHECK(n >= 0, "cannot read link {}", link.string());
  return {buffer.data(), static_cast<std::size_t>(n)};
}

// Where a symbolic link leads: its target read from its own folder, with every link on the
// way followed as far as the path exists. A link loop resolves nowhere: it leaves nothing.
std::optional<fs::path> resolve(const fs::path& link) {
  std::error_code ec;
  const fs::path target = link.parent_path() / link_target(link);
  const fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) {
    return std::nullopt;
  }
  return resolved;
}

// Gives the owner full access to every folder under `folder` (links not followed), so a
// package that unpacked folders without search or read permission can still be walked.
void open_up(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return;
  }
  FUZZ_CHECK(::chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU) == 0, "cannot open up {}", folder.string());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    open_up(entry.path());
  }
  FUZZ_CHECK(!ec, "cannot list {}: {}", folder.string(), ec.message());
}

}  // namespace

UnpackSite::UnpackSite(fs::path root) : root_(std::move(root)) {
  reset_dir(root_);
  fs::path level = root_;
  for (int i = 0; i < kDepth; ++i) {
    level /= fmt::format("level{}", i);
    reset_dir(level / "folder");
    put_file(level / "file", fmt::format("file at level {}", i));
    put_file(level / "folder" / "inner", "inner");
  }
  destination_ = level / "destination";
  before_ = outside();
}

std::map<std::string, UnpackSite::Seen> UnpackSite::outside() const {
  std::map<std::string, Seen> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (path == destination_) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    FUZZ_CHECK(::lstat(path.c_str(), &info) == 0, "cannot stat {}", path.string());
    Seen entry;
    if (S_ISLNK(info.st_mode)) {
      entry = {"link", link_target(path)};
    } else if (S_ISDIR(info.st_mode)) {
      entry = {"folder", fmt::format("{:o}", info.st_mode & 07777)};
    } else if (S_ISREG(info.st_mode)) {
      entry = {fmt::format("file {:o} {}", info.st_mode & 07777, info.st_nlink), get_file(path)};
    } else {
      entry = {fmt::format("special {:o}", info.st_mode), {}};
    }
    seen.emplace(path.string(), std::move(entry));
  }
  FUZZ_CHECK(!ec, "cannot walk {}: {}", root_.string(), ec.message());
  return seen;
}

void UnpackSite::check(const std::string& what) const {
  const auto after = outside();
  for (const auto& [path, entry] : after) {
    const auto old = before_.find(path);
    FUZZ_CHECK(old != before_.end(), "{}: {} appeared outside the destination ({})", what, path, entry.kind);
    FUZZ_CHECK(old->second == entry, "{}: {} outside the destination changed from {} to {}", what, path,
               old->second.kind, entry.kind);
  }
  for (const auto& [path, entry] : before_) {
    FUZZ_CHECK(after.contains(path), "{}: {} outside the destination vanished", what, path);
  }

  std::error_code ec;
  if (!fs::exists(fs::symlink_status(destination_, ec))) {
    return;
  }
  open_up(destination_);
  const fs::path real_destination = fs::canonical(destination_, ec);
  FUZZ_CHECK(!ec, "{}: the destination {} does not resolve: {}", what, destination_.string(), ec.message());
  // Hard links: every name of a file under the destination must lie under it too.
  std::map<ino_t, nlink_t> names_inside;
  std::map<ino_t, std::pair<nlink_t, std::string>> links_of;
  for (auto it = fs::recursive_directory_iterator(destination_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat info {};
    FUZZ_CHECK(::lstat(path.c_str(), &info) == 0, "{}: cannot stat {}", what, path.string());
    // Only folders, regular files and links are unpacked: an entry of any other kind (a FIFO,
    // a device, a socket) is refused or written as a plain file.
    FUZZ_CHECK(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode), "{}: {} unpacked as mode {:o}",
               what, path.string(), info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      const auto resolved = resolve(path);
      if (resolved) {
        FUZZ_CHECK(inside(*resolved, real_destination), "{}: link {} -> {} resolves outside to {}", what, path.string(),
                   link_target(path), resolved->string());
      }
    }
    if (!S_ISDIR(info.st_mode)) {
      ++names_inside[info.st_ino];
      links_of[info.st_ino] = {info.st_nlink, path.string()};
    }
  }
  FUZZ_CHECK(!ec, "{}: cannot walk the destination: {}", what, ec.message());
  for (const auto& [inode, count] : names_inside) {
    const auto& [links, path] = links_of.at(inode);
    FUZZ_CHECK(links == count, "{}: {} has {} names but only {} under the destination", what, path, links, count);
  }
}

}  // namespace fuzz_support
