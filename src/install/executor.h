#pragma once

#include "install/app_services.h"
#include "install/error.h"
#include "install/steps.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace install::executor {

// An install plan as the UI hands it over: the app, the version being replaced, the version
// being installed and the steps, carried out in order. Nothing is required of the steps
// beyond their form: they may repeat, come in any order or be missing.
struct Plan {
  std::string app;
  std::optional<std::string> from_version;  // "fromVersion"; absent and null both read as none
  std::string to_version;                   // "toVersion"
  std::vector<steps::InstallStep> steps;

  // Reads the keys "app", "fromVersion", "toVersion" and "steps" of a JSON object and
  // ignores every other key (the install request keeps its package keys beside them).
  // Reading succeeds whole or refuses the whole value with the reader's text: "missing
  // field `{}`", a type error naming the field, or a step's own refusal (`read_step`).
  static util::Expected<Plan, std::string> from_json(const util::json::Json& object);

  // `util::json::parse_strict` (which refuses a key given twice: "duplicate field `{}`")
  // followed by `from_json`.
  static util::Expected<Plan, std::string> parse(std::string_view text);

  bool operator==(const Plan&) const = default;
};

// How an install ended, in the order of its JSON values.
enum class InstallStatus { Succeeded, RolledBack, Failed, Cancelled };

// "succeeded", "rolled_back", "failed", "cancelled".
std::string_view status_json(InstallStatus status);

// "Succeeded", "RolledBack", "Failed", "Cancelled": the form of the end-of-install log line.
std::string_view status_log_name(InstallStatus status);

// The result of one install, answered to the UI unchanged.
struct Outcome {
  InstallStatus status = InstallStatus::Succeeded;
  // The "kind" of the step that failed, or that was about to run when the cancel was seen;
  // none on success and when the plan was refused before its first step.
  std::optional<std::string> failed_step{};
  std::optional<std::string> error{};      // display text of the error that stopped the install
  std::optional<std::string> backup_id{};  // id of the last backup step that succeeded
  std::vector<std::string> recovery{};     // the rollback's lines, in the order of its actions

  // {"status","failedStep","error","backupId","recovery"}: all five keys always, in this
  // order, null for an absent value.
  util::json::Json to_json() const;

  // `to_json` as compact text: the answer body of `install_release`.
  std::string body() const;

  bool operator==(const Outcome&) const = default;
};

// Every side effect of an install goes through here; the executor only decides what to call,
// in which order, and what to undo. Each operation but `cancelled` returns its result or an
// `InstallError` whose display text becomes the outcome's error; an operation may itself end
// in `Cancelled` (a download the user stopped), which the executor treats as a failing step.
//
// The executor holds an implementation exclusively for a whole install and calls it on one
// thread, one operation at a time, so an implementation may keep state between calls (the
// folder that `extract` unpacked is the one `swap` moves into place). Time-outs are passed on
// from the plan unchanged and may be as large as 2^64-1 ms: implementations build their
// deadlines with `util::deadline_after`, which saturates.
class Effects {
 public:
  Effects() = default;
  Effects(const Effects&) = delete;
  Effects& operator=(const Effects&) = delete;
  virtual ~Effects() = default;

  // True once the user asked to cancel this install. Never fails, never blocks.
  virtual bool cancelled() = 0;
  // Asks the app for a database backup; the id names it for `restore_database`.
  virtual Result<std::string> backup(std::string_view app) = 0;
  // On success the service's process is stopped; the outcome says whether this call ended it
  // (a service that did not run is not the install's to start again).
  virtual Result<StopOutcome> stop(std::string_view service) = 0;
  // Archives the app's current code; the path is what `restore_app` takes back.
  virtual Result<std::filesystem::path> archive(std::string_view app, std::string_view version) = 0;
  // Fetches and unpacks the release; the folder is where run_script paths are resolved.
  virtual Result<std::filesystem::path> extract(std::string_view app, std::string_view version) = 0;
  // Replaces the app's code by the unpacked release; a failure may leave it half replaced.
  virtual Result<void> swap(std::string_view app, std::string_view version) = 0;
  virtual Result<void> migrate(std::string_view app, std::uint64_t timeout_ms) = 0;
  // `script` is a full path inside the folder `extract` returned.
  virtual Result<void> run_script(const std::filesystem::path& script, std::uint64_t timeout_ms) = 0;
  // On success the service's process runs; the outcome says whether this call launched it
  // (a service that ran already is not the install's to stop again).
  virtual Result<StartOutcome> start(std::string_view service) = 0;
  // Succeeds once the app answered at `url` within the time-out.
  virtual Result<void> healthcheck(std::string_view app, std::string_view url, std::uint64_t timeout_ms) = 0;
  virtual Result<void> restore_app(std::string_view app, const std::filesystem::path& archive) = 0;
  virtual Result<void> restore_database(std::string_view app, std::string_view backup_id) = 0;
};

// What a run remembers for its rollback.
struct UndoRecord {
  std::optional<std::string> backup_id;                // last successful backup; also the outcome's id
  std::optional<std::filesystem::path> archive_zip;    // last successful archive
  std::optional<std::filesystem::path> extracted_dir;  // last successful extract
  // Every service a stop step stopped, each once, in the order first stopped: the rollback
  // starts each again so that the app is left running as it was.
  std::vector<std::string> stopped_services;
  // Every service for which a start step launched a process and no later stop step stopped
  // it, in start order: the rollback stops each before it restores code and database, so the
  // new version never runs over the old code. A start that found its service running
  // launched nothing and records nothing.
  std::vector<std::string> started_services;
  bool swapped = false;           // set just before a swap is called: the code must be restored
  bool database_touched = false;  // set just before migrate / run_script: the database must be restored

  bool operator==(const UndoRecord&) const = default;
};

// Carries out `plan` over `effects` and always ends in an outcome: "succeeded"; "failed" at
// once, calling nothing, when the app name is invalid; otherwise, on the first failing step
// or a cancel seen before a step (asked before each step until a swap has succeeded), the
// outcome of `rollback`. Blocks the calling thread for the whole install; writes no log line
// of its own.
Outcome run(const Plan& plan, Effects& effects);

// Undoes what `record` says was changed, in this order, each action whether or not an
// earlier one failed: stop the services the plan started (newest first), restore the code
// (when swapped), restore the database (when touched), start the services the plan stopped
// (newest first). Status "failed" when an undo failed or its archive or backup is missing,
// else "cancelled" for a `Cancelled` error, else "rolled_back". Never consults the cancel flag.
Outcome rollback(std::string_view app, Effects& effects, const UndoRecord& record, std::string_view failed_step,
                 const InstallError& error);

}  // namespace install::executor
