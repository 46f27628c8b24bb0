/*
 * Keeps unpacked entries inside the destination in two stages: the names and link targets are
 * judged as text, then lstat shows whether something already on disk would lead a write elsewhere.
 * Both text checks share one splitter, whose callback ends the walk by answering false. The disk
 * checks join a relative path to the root and do not follow a link in its last component.
 */
#include "install/safe_path.h"

#include <sys/stat.h>

#include <cerrno>

namespace install::safe_path {

namespace {

// Calls `each` with every component of `text` split at "/", empty ones included.
template <class Each>
bool for_each_component(std::string_view text, Each&& each) {
  for (;;) {
    const auto slash = text.find('/');
    // Without a slash, `substr` takes all the remaining text, so the last component is visited
    // too: "a//b" gives "a", "" and "b".
    if (!each(text.substr(0, slash))) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<std::filesystem::path> relative_target(std::string_view name) {
  if (name.starts_with('/')) {
    return std::nullopt;
  }
  std::filesystem::path out;
  const bool ok = for_each_component(name, [&](std::string_view part) {
    if (part.empty() || part == ".") {
      return true;
    }
    if (part == ".." || part.find('\\') != std::string_view::npos) {
      return false;
    }
    out /= std::filesystem::path(part);
    return true;
  });
  if (!ok) {
    return std::nullopt;
  }
  return out;
}

bool link_stays_inside(const std::filesystem::path& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) {
    return false;
  }
  // A link at "a/b/l" starts at depth 2, so "../../x" passes, while "../../../x" takes the depth
  // to -1 and is refused.
  std::ptrdiff_t depth = 0;
  for (const auto& part : link.parent_path()) {
    if (!part.empty()) {
      ++depth;
    }
  }
  bool named = false;
  return for_each_component(target, [&](std::string_view part) {
    if (part.empty() || part == ".") {
      return true;
    }
    if (part == "..") {
      return !named && --depth >= 0;
    }
    named = true;
    return true;
  });
}

bool NoLinkOnTheWay::parents_clear(const std::filesystem::path& relative) {
  std::filesystem::path walked;
  const std::filesystem::path parent = relative.parent_path();
  for (const auto& part : parent) {
    walked /= part;
    if (real_folders_.contains(walked.native())) {
      continue;
    }
    struct stat st {};
    if (::lstat((root_ / walked).c_str(), &st) != 0) {
      // Missing from here on down: whatever is created there is created as a folder.
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      // A remembered folder skips lstat next time, so `forget` must be called once something else
      // replaces it.
      real_folders_.insert(walked.native());
    }
  }
  return true;
}

bool NoLinkOnTheWay::is_link(const std::filesystem::path& relative) const {
  struct stat st {};
  return ::lstat((root_ / relative).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool NoLinkOnTheWay::is_regular_file(const std::filesystem::path& relative) const {
  struct stat st {};
  return ::lstat((root_ / relative).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace install::safe_path
