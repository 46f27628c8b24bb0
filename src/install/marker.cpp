/*
 * Saves and loads the release marker of an app folder as a JSON object. Writing and parsing must
 * use the same four key names, or markers already on disk stop loading. The private parser gives a
 * reason for a bad marker, which `read` reduces to nothing.
 */
#include "install/marker.h"

#include "util/files.h"
#include "util/json.h"

namespace install::marker {

namespace fs = std::filesystem;
using util::json::Json;

Result<void> ReleaseMarker::write(const fs::path& folder, const ReleaseMarker& marker) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  Json object = Json::object();
  object["platform"] = marker.platform;
  object["version"] = marker.version;
  // A marker without a release id still gets the key, holding null.
  object["releaseId"] = util::json::or_null(marker.release_id);
  object["installedAt"] = marker.installed_at;
  if (auto written = util::replace_file(folder / kFileName, util::json::pretty(object)); !written) {
    return fail(InstallError::io(written.error()));
  }
  return {};
}

namespace {

// TRY leaves at the first field that fails, so no half-filled marker is returned.
util::Expected<ReleaseMarker, std::string> from_json(const Json& value) {
  const auto fields = TRY(util::json::Fields::of(value));
  ReleaseMarker marker;
  marker.platform = TRY(fields.string("platform"));
  marker.version = TRY(fields.string("version"));
  marker.release_id = TRY(fields.optional_string("releaseId"));
  marker.installed_at = TRY(fields.string("installedAt"));
  return marker;
}

}  // namespace

std::optional<ReleaseMarker> ReleaseMarker::read(const fs::path& folder) {
  const auto value = util::json::read_object_file(folder / kFileName);
  if (!value) {
    return std::nullopt;
  }
  auto marker = from_json(*value);
  return marker ? std::optional(std::move(*marker)) : std::nullopt;
}

}  // namespace install::marker
