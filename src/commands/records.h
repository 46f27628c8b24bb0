#pragma once

#include "commands/machine/machine.h"
#include "install/env_schema.h"
#include "install/executor.h"
#include "services/supervise.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The JSON records that the UI and the command bodies exchange. Readers are strict where the
// UI sends the record (a required field must be a string; an optional one may be missing, null
// or a string; unknown keys are ignored); writers give compact JSON with every key always
// present, in a fixed order, null for no value. All functions are pure and thread-safe.
//
// A key given twice cannot be seen in a parsed `util::json::Json` (the parser keeps one): it
// is refused where the text is parsed, by `util::json::parse_strict` ("duplicate field `{}`"),
// which each record's `parse` uses.
namespace commands {

// The `request` of `install_release`: the install plan and its package side by side.
struct InstallRequest {
  install::executor::Plan plan;
  std::string url;
  std::string sha256;
  std::optional<std::string> release_id;  // "releaseId"
  std::optional<std::string> signature;

  // Reads `url`, `sha256`, `releaseId` and `signature`, then hands the whole object to the
  // plan reader, so a missing `url` is reported before a missing `sha256`, and both before any
  // fault of the plan. Errors: "missing field `{}`", the reader's type error, the plan's text.
  static util::Expected<InstallRequest, std::string> from_command(const util::json::Json& value);
  // `util::json::parse_strict`, then `from_command`.
  static util::Expected<InstallRequest, std::string> parse(std::string_view text);

  bool operator==(const InstallRequest&) const = default;
};

// The `request` of `install_runtime`; the runtime's name comes in its own argument.
struct RuntimeRequest {
  std::string version;
  std::optional<std::string> release_id;  // "releaseId"
  std::string url;
  std::string sha256;
  std::optional<std::string> signature;

  // Fields read in this order: `version`, `releaseId`, `url`, `sha256`, `signature`.
  static util::Expected<RuntimeRequest, std::string> from_command(const util::json::Json& value);
  static util::Expected<RuntimeRequest, std::string> parse(std::string_view text);

  bool operator==(const RuntimeRequest&) const = default;
};

// The `request` of `download_artifact`.
struct ArtifactRequest {
  std::string platform;
  std::string file_name;  // "fileName"
  std::string directory;
  std::string url;
  std::string sha256;
  std::optional<std::string> signature;

  // Fields read in this order: `platform`, `fileName`, `directory`, `url`, `sha256`,
  // `signature`.
  static util::Expected<ArtifactRequest, std::string> from_command(const util::json::Json& value);
  static util::Expected<ArtifactRequest, std::string> parse(std::string_view text);

  bool operator==(const ArtifactRequest&) const = default;
};

// The answer of `download_artifact`.
struct SavedArtifact {
  std::string path;
  std::string file_name;   // "fileName": differs from the request's when that name was taken
  bool is_signed = false;  // "signed": a signature came and was verified

  // {"path","fileName","signed"}.
  util::json::Json to_json() const;
  std::string body() const;

  bool operator==(const SavedArtifact&) const = default;
};

// The payload of every "download-progress" event.
struct DownloadProgress {
  std::string platform;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // null when the server announced no size

  // {"platform","downloaded","total"}.
  util::json::Json to_json() const;

  bool operator==(const DownloadProgress&) const = default;
};

// One element of the answer of `app_settings`: an editable field and its current value.
struct AppSetting {
  install::env_schema::EnvField field;
  std::string value;  // "" when the key is absent from the `.env`

  // The field's keys as the schema writes them ("key","label","help","default","kind",
  // "options" for a choice), then "value".
  util::json::Json to_json() const;
};

// One installed app of the local state.
struct LocalApp {
  std::string platform;
  std::string version;
  std::optional<std::string> release_id;          // "releaseId"
  std::optional<std::string> installed_at;        // "installedAt"
  std::optional<supervise::ProcessInfo> running;  // null when the app does not run

  // {"platform","version","releaseId","installedAt","running"}.
  util::json::Json to_json() const;

  bool operator==(const LocalApp&) const = default;
};

// One runtime package of the local state.
struct LocalRuntime {
  std::string platform;                // "pelto-postgres" or "pelto-node"
  std::optional<std::string> version;  // null when the runtime is not installed

  // {"platform","version"}.
  util::json::Json to_json() const;

  bool operator==(const LocalRuntime&) const = default;
};

// The answer of `local_state`.
struct LocalState {
  std::string machine_id;                                 // "machineId"
  std::optional<std::string> customer_company_branch_id;  // "customerCompanyBranchId"
  machine::MachineSpecs specs;
  std::vector<LocalApp> installed;
  std::vector<LocalRuntime> runtimes;

  // {"machineId","customerCompanyBranchId","specs","installed","runtimes"}.
  util::json::Json to_json() const;
  std::string body() const;

  bool operator==(const LocalState&) const = default;
};

}  // namespace commands
