#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// The rules that keep an unpacked archive inside its destination folder, shared by the tar
// and the ZIP readers.
namespace install::safe_path {

// The relative target of an archive entry named `name`: "." and empty components are
// skipped, normal names are kept. Nothing when the name is absolute, holds "..", or has a
// component with a backslash (a Windows separator that would mean another folder there).
// The result may be empty (an entry named "./").
std::optional<std::filesystem::path> relative_target(std::string_view name);

// True when a symbolic link placed at `link` (relative to the destination) with the text
// `target` resolves inside the destination. The target must be relative, may climb with
// leading ".." only as far as the link's own folder is deep, and may hold no ".." after a
// normal name: a ".." behind a name that is itself a link could climb out of the
// destination however the names look.
bool link_stays_inside(const std::filesystem::path& link, std::string_view target);

// Refuses writes that would pass through a symbolic link already standing in the
// destination. Folders seen to be real are remembered, so a deep tree costs one lstat per
// folder. Not thread-safe; one per extraction.
class NoLinkOnTheWay {
 public:
  explicit NoLinkOnTheWay(std::filesystem::path root) : root_(std::move(root)) {}

  // True when no folder on the way to `relative` (the entry itself excluded) is a symbolic
  // link. Folders that do not exist yet are fine: the extraction creates them as folders.
  bool parents_clear(const std::filesystem::path& relative);

  // True when `relative` itself exists and is a symbolic link.
  bool is_link(const std::filesystem::path& relative) const;

  // True when `relative` itself exists and is a regular file (not a link to one).
  bool is_regular_file(const std::filesystem::path& relative) const;

  // `relative` was replaced by something that is not a folder.
  void forget(const std::filesystem::path& relative) { real_folders_.erase(relative.native()); }

 private:
  std::filesystem::path root_;
  std::unordered_set<std::string> real_folders_;
};

}  // namespace install::safe_path
