#pragma once

#include "install/error.h"

#include <filesystem>
#include <optional>
#include <string>

namespace install::marker {

// The release marker `.pelto-release.json` of an installed app folder.
struct ReleaseMarker {
  std::string platform;
  std::string version;
  std::optional<std::string> release_id;
  std::string installed_at;  // UTC RFC 3339

  static constexpr const char* kFileName = ".pelto-release.json";

  // Creates `folder` when missing and writes the marker, pretty-printed, through a temporary
  // file and a rename so a crash never leaves half a marker. Errors are `Io`.
  static Result<void> write(const std::filesystem::path& folder, const ReleaseMarker& marker);

  // The marker of `folder`, or nothing when it is missing, unreadable or not a valid marker.
  static std::optional<ReleaseMarker> read(const std::filesystem::path& folder);

  bool operator==(const ReleaseMarker&) const = default;
};

}  // namespace install::marker
