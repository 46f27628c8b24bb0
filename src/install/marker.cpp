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
  object["releaseId"] = marker.release_id ? Json(*marker.release_id) : Json(nullptr);
  object["installedAt"] = marker.installed_at;
  if (auto written = util::replace_file(folder / kFileName, util::json::pretty(object)); !written) {
    return fail(InstallError::io(written.error()));
  }
  return {};
}

std::optional<ReleaseMarker> ReleaseMarker::read(const fs::path& folder) {
  const auto value = util::json::read_object_file(folder / kFileName);
  if (!value) {
    return std::nullopt;
  }
  const auto fields = util::json::Fields::of(*value).value();
  auto platform = fields.string("platform");
  auto version = fields.string("version");
  auto release_id = fields.optional_string("releaseId");
  auto installed_at = fields.string("installedAt");
  if (!platform || !version || !release_id || !installed_at) {
    return std::nullopt;
  }
  return ReleaseMarker{std::move(*platform), std::move(*version), std::move(*release_id), std::move(*installed_at)};
}

}  // namespace install::marker
