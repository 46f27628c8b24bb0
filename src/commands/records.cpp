/*
 * Turns command texts into typed requests, and the results of commands into JSON for the UI. Each
 * request's `parse` goes through one template, which parses the text and hands the value to that
 * type's `from_command`; the first field that cannot be read ends the work with its error. On the
 * way out, larger records are assembled from the `to_json` of smaller ones, and `body` gives the
 * compact text of the whole.
 */
#include "commands/records.h"

#include "util/result.h"

namespace commands {

namespace {

using util::json::Fields;
using util::json::Json;

// An absent text is written as null, so its key is still present in the object.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// `Record` must offer a static `from_command` taking the parsed value. Text that does not parse
// returns its error before that function is reached.
template <class Record>
util::Expected<Record, std::string> parse_record(std::string_view text) {
  auto value = util::json::parse_strict(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return Record::from_command(*value);
}

}  // namespace

util::Expected<InstallRequest, std::string> InstallRequest::from_command(const Json& value) {
  const Fields fields = TRY(Fields::of(value));
  // Filled as a local, so a field that fails returns only the error and no half-filled request
  // gets out. The order of the reads decides which error is reported when several fields are
  // wrong.
  InstallRequest request;
  request.url = TRY(fields.string("url"));
  request.sha256 = TRY(fields.string("sha256"));
  request.release_id = TRY(fields.optional_string("releaseId"));
  request.signature = TRY(fields.optional_string("signature"));
  // The plan is read from the same object as the fields above, so its keys sit beside "url" and
  // "sha256" rather than in a nested object.
  request.plan = TRY(install::executor::Plan::from_json(value));
  return request;
}

util::Expected<InstallRequest, std::string> InstallRequest::parse(std::string_view text) {
  return parse_record<InstallRequest>(text);
}

util::Expected<RuntimeRequest, std::string> RuntimeRequest::from_command(const Json& value) {
  const Fields fields = TRY(Fields::of(value));
  RuntimeRequest request;
  request.version = TRY(fields.string("version"));
  request.release_id = TRY(fields.optional_string("releaseId"));
  request.url = TRY(fields.string("url"));
  request.sha256 = TRY(fields.string("sha256"));
  // Read as optional, like the release id; the version, the address and the digest are required.
  request.signature = TRY(fields.optional_string("signature"));
  return request;
}

util::Expected<RuntimeRequest, std::string> RuntimeRequest::parse(std::string_view text) {
  return parse_record<RuntimeRequest>(text);
}

util::Expected<ArtifactRequest, std::string> ArtifactRequest::from_command(const Json& value) {
  const Fields fields = TRY(Fields::of(value));
  ArtifactRequest request;
  request.platform = TRY(fields.string("platform"));
  request.file_name = TRY(fields.string("fileName"));
  request.directory = TRY(fields.string("directory"));
  request.url = TRY(fields.string("url"));
  request.sha256 = TRY(fields.string("sha256"));
  // The only optional field of this request.
  request.signature = TRY(fields.optional_string("signature"));
  return request;
}

util::Expected<ArtifactRequest, std::string> ArtifactRequest::parse(std::string_view text) {
  return parse_record<ArtifactRequest>(text);
}

Json SavedArtifact::to_json() const {
  Json object = Json::object();
  object["path"] = path;
  object["fileName"] = file_name;
  object["signed"] = is_signed;
  return object;
}

std::string SavedArtifact::body() const { return util::json::compact(to_json()); }

Json DownloadProgress::to_json() const {
  Json object = Json::object();
  object["platform"] = platform;
  object["downloaded"] = downloaded;
  // Null marks an unknown total, which a reader can thus tell from a total of 0.
  object["total"] = total ? Json(*total) : Json(nullptr);
  return object;
}

Json AppSetting::to_json() const {
  Json object = Json::object();
  // The schema's keys go straight into this object, so "value" ends up beside them and not around
  // them.
  install::env_schema::append_json(field, object);
  object["value"] = value;
  return object;
}

Json LocalApp::to_json() const {
  Json object = Json::object();
  object["platform"] = platform;
  object["version"] = version;
  object["releaseId"] = optional_text(release_id);
  object["installedAt"] = optional_text(installed_at);
  // Null says that no running process was found for the app; otherwise the process's own object is
  // nested here.
  object["running"] = running ? running->to_json() : Json(nullptr);
  return object;
}

Json LocalRuntime::to_json() const {
  Json object = Json::object();
  object["platform"] = platform;
  // `local_state` leaves the version absent when the runtime has no marker, so the entry is still
  // listed, with null.
  object["version"] = optional_text(version);
  return object;
}

Json LocalState::to_json() const {
  Json object = Json::object();
  object["machineId"] = machine_id;
  object["customerCompanyBranchId"] = optional_text(customer_company_branch_id);
  object["specs"] = specs.to_json();
  // Starts as an array, so a machine without apps gives an empty list and not null. The order of
  // `installed` is kept.
  Json apps = Json::array();
  for (const auto& app : installed) {
    apps.push_back(app.to_json());
  }
  object["installed"] = std::move(apps);
  Json packages = Json::array();
  for (const auto& runtime : runtimes) {
    packages.push_back(runtime.to_json());
  }
  object["runtimes"] = std::move(packages);
  return object;
}

std::string LocalState::body() const { return util::json::compact(to_json()); }

}  // namespace commands
