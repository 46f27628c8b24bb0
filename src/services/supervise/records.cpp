// The records of supervision: the running state, the process marker and the connector's
// launch manifest.

#include "services/supervise.h"

#include "util/files.h"

namespace supervise {

using util::json::Json;

Json ProcessInfo::to_json() const {
  Json out = Json::object();
  out["pid"] = pid;
  out["startedAt"] = started_at;
  // The key is always written, as null when no address is known, so a reader need not tell a
  // missing key from an empty one.
  out["url"] = url ? Json(*url) : Json(nullptr);
  return out;
}

std::optional<StoredMarker> StoredMarker::parse(std::string_view text) {
  const auto value = util::json::parse_strict(text);
  if (!value) {
    return std::nullopt;
  }
  const auto fields = util::json::Fields::of(*value);
  if (!fields) {
    return std::nullopt;
  }
  const auto pid = fields->u64("pid");
  const auto started_at = fields->string("startedAt");
  // The upper bound is the largest signed 32-bit value, so the later cast to `pid_t` stays
  // positive. Zero is refused because `kill` takes it to mean the caller's own process group.
  if (!pid || !started_at || *pid == 0 || *pid > 2'147'483'647) {
    return std::nullopt;
  }
  return StoredMarker{static_cast<std::uint32_t>(*pid), *started_at};
}

// An unreadable file and a malformed one both give nothing, so `status` reports either as not
// running and leaves the file in place.
std::optional<StoredMarker> StoredMarker::read(const std::filesystem::path& path) {
  const auto text = util::read_file(path);
  if (!text) {
    return std::nullopt;
  }
  return parse(*text);
}

std::string StoredMarker::text() const {
  Json out = Json::object();
  out["pid"] = pid;
  out["startedAt"] = started_at;
  return util::json::compact(out);
}

// The first failing step returns its error text; absent `args` become an empty list.
util::Expected<LaunchManifest, std::string> LaunchManifest::parse(std::string_view text) {
  const auto value = TRY(util::json::parse_strict(text));
  const auto fields = TRY(util::json::Fields::of(value));
  auto command = TRY(fields.string("command"));
  auto args = TRY(fields.optional_string_list("args"));
  return LaunchManifest{std::move(command), std::move(args).value_or(std::vector<std::string>{})};
}

}  // namespace supervise
