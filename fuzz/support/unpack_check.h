#pragma once

#include <filesystem>
#include <map>
#include <string>

// The property of every archive reader: after unpacking into a destination, whether the
// unpacking succeeded or not, nothing outside the destination was created or changed, no
// symbolic link under it resolves outside it, no file under it is a hard link to a file
// outside it, and everything under it is a folder, a regular file or a symbolic link.
namespace fuzz_support {

// A folder prepared for one unpacking: the destination lies eight folders deep inside
// `root`, next to files and folders of its own at every level, so that a name or link that
// climbs out lands on something that the check sees.
class UnpackSite {
 public:
  // Clears `root` and lays out the folders, the destination not yet created.
  explicit UnpackSite(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& destination() const { return destination_; }

  // Aborts with a report when the property does not hold. `what` names the input.
  void check(const std::string& what) const;

 private:
  struct Seen {
    std::string kind;
    std::string content;  // a file's bytes or a link's target
    bool operator==(const Seen&) const = default;
  };
  std::map<std::string, Seen> outside() const;

  std::filesystem::path root_;
  std::filesystem::path destination_;
  std::map<std::string, Seen> before_;
};

}  // namespace fuzz_support
