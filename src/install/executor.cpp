/*
 * Turns the JSON of an install plan into typed steps, carries them out in order and undoes their
 * work when one fails or the user cancels. run hands the steps one by one to a StepRunner;
 * std::visit picks the overload for the step's type, and that overload calls the Effects
 * operation. What has to be undone collects in an UndoRecord owned by run, which the runner writes
 * and rollback reads. Success and failure alike end in an Outcome, which body turns into the
 * answer text.
 */
#include "install/executor.h"

#include "install/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

namespace install::executor {

namespace {

using util::json::Fields;
using util::json::Json;

// The version handed to the archive step when the plan does not say what is installed.
constexpr std::string_view kUnknownVersion = "desconhecida";

// Keeps the order of first insertion, which rollback walks backwards. A service stopped twice by a
// plan is listed once, so the rollback starts it once.
void remember_once(std::vector<std::string>& services, std::string_view service) {
  if (std::ranges::find(services, service) == services.end()) {
    services.emplace_back(service);
  }
}

void forget(std::vector<std::string>& services, std::string_view service) { std::erase(services, service); }

// Carries out one step: the checks before its operation, the operation, and what the
// record keeps of its result.
class StepRunner {
 public:
  StepRunner(const Plan& plan, Effects& effects, UndoRecord& record, bool& swap_done)
      : plan_(plan), effects_(effects), record_(record), swap_done_(swap_done) {}

  // TRY returns before the assignment when the operation fails, so a failed second backup leaves
  // the id of the first in the record.
  Result<void> operator()(const steps::Backup&) {
    record_.backup_id = TRY(effects_.backup(plan_.app));
    return {};
  }

  // Both lists change only after the stop succeeded. If api was running, the steps stop, start,
  // stop leave it once in stopped_services and no longer in started_services, so the rollback only
  // starts it. A service found not running is still dropped from the started list, as there is
  // nothing left to stop.
  Result<void> operator()(const steps::Stop& step) {
    if (TRY(effects_.stop(step.service)) == StopOutcome::kStopped) {
      remember_once(record_.stopped_services, step.service);
    }
    forget(record_.started_services, step.service);
    return {};
  }

  Result<void> operator()(const steps::Archive&) {
    record_.archive_zip = TRY(effects_.archive(plan_.app, plan_.from_version.value_or(std::string(kUnknownVersion))));
    return {};
  }

  Result<void> operator()(const steps::Extract&) {
    record_.extracted_dir = TRY(effects_.extract(plan_.app, plan_.to_version));
    return {};
  }

  Result<void> operator()(const steps::Swap&) {
    // Set first: a swap that fails half-way has still changed the code.
    record_.swapped = true;
    TRY(effects_.swap(plan_.app, plan_.to_version));
    // Set only on success: a failed swap sends run to rollback, while after a good one run no
    // longer asks for cancellation.
    swap_done_ = true;
    return {};
  }

  Result<void> operator()(const steps::Migrate& step) {
    // Set before the call because a migration that fails or times out may already have changed
    // data.
    record_.database_touched = true;
    return effects_.migrate(plan_.app, step.timeout_ms);
  }

  Result<void> operator()(const steps::RunScript& step) {
    if (!record_.extracted_dir) {
      return fail(InstallError::step("run_script", "nenhum artefato extraído: o passo extract não rodou"));
    }
    // A path that cannot be resolved returns here, before database_touched is set, so this step
    // alone causes no database restore.
    const auto script = TRY(steps::resolve_script(*record_.extracted_dir, step.path));
    record_.database_touched = true;
    return effects_.run_script(script, step.timeout_ms);
  }

  Result<void> operator()(const steps::Start& step) {
    if (TRY(effects_.start(step.service)) == StartOutcome::kLaunched) {
      remember_once(record_.started_services, step.service);
    }
    return {};
  }

  Result<void> operator()(const steps::Healthcheck& step) {
    // Checked when the step is reached, before any request goes out; a refused URL rolls back the
    // steps before it.
    if (!steps::is_loopback_url(step.url)) {
      return fail(InstallError::HealthcheckNotLoopback{step.url});
    }
    return effects_.healthcheck(plan_.app, step.url, step.timeout_ms);
  }

 private:
  const Plan& plan_;
  Effects& effects_;
  UndoRecord& record_;
  bool& swap_done_;
};

}  // namespace

util::Expected<Plan, std::string> Plan::from_json(const Json& object) {
  const auto fields = TRY(Fields::of(object));
  Plan plan;
  plan.app = TRY(fields.string("app"));
  plan.from_version = TRY(fields.optional_string("fromVersion"));
  plan.to_version = TRY(fields.string("toVersion"));
  const Json* steps = fields.find("steps");
  if (steps == nullptr) {
    return std::unexpected(util::json::missing_field("steps"));
  }
  if (!steps->is_array()) {
    return std::unexpected(util::json::invalid_type(*steps, "a sequence", "steps"));
  }
  plan.steps.reserve(steps->size());
  for (const auto& value : *steps) {
    plan.steps.push_back(TRY(steps::read_step(value)));
  }
  return plan;
}

util::Expected<Plan, std::string> Plan::parse(std::string_view text) {
  return from_json(TRY(util::json::parse_strict(text)));
}

std::string_view status_json(InstallStatus status) {
  switch (status) {
    case InstallStatus::Succeeded:
      return "succeeded";
    case InstallStatus::RolledBack:
      return "rolled_back";
    case InstallStatus::Failed:
      return "failed";
    case InstallStatus::Cancelled:
      return "cancelled";
  }
  return "failed";
}

std::string_view status_log_name(InstallStatus status) {
  switch (status) {
    case InstallStatus::Succeeded:
      return "Succeeded";
    case InstallStatus::RolledBack:
      return "RolledBack";
    case InstallStatus::Failed:
      return "Failed";
    case InstallStatus::Cancelled:
      return "Cancelled";
  }
  return "Failed";
}

Json Outcome::to_json() const {
  const auto or_null = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  Json out = Json::object();
  out["status"] = status_json(status);
  out["failedStep"] = or_null(failed_step);
  out["error"] = or_null(error);
  out["backupId"] = or_null(backup_id);
  out["recovery"] = Json::array();
  for (const auto& line : recovery) {
    out["recovery"].push_back(line);
  }
  return out;
}

std::string Outcome::body() const { return util::json::compact(to_json()); }

Outcome run(const Plan& plan, Effects& effects) {
  // Comes before the first use of effects, so a refused name leaves nothing to undo and
  // failed_step stays empty.
  if (!valid_app_name(plan.app)) {
    return Outcome{
        .status = InstallStatus::Failed,
        .error = InstallError(InstallError::InvalidApp{plan.app}).display(),
    };
  }
  UndoRecord record;
  // Once the new code is in place the install goes on to its end whatever the user asks.
  bool swap_done = false;
  StepRunner runner(plan, effects, record, swap_done);
  for (const auto& step : plan.steps) {
    // The && keeps effects.cancelled from being asked after the swap. A cancel seen here names the
    // step that was about to run, which has done nothing yet.
    if (!swap_done && effects.cancelled()) {
      return rollback(plan.app, effects, record, steps::kind_of(step), InstallError::cancelled());
    }
    auto done = std::visit(runner, step);
    if (!done) {
      return rollback(plan.app, effects, record, steps::kind_of(step), done.error());
    }
  }
  return Outcome{.status = InstallStatus::Succeeded, .backup_id = record.backup_id};
}

Outcome rollback(std::string_view app, Effects& effects, const UndoRecord& record, std::string_view failed_step,
                 const InstallError& error) {
  std::vector<std::string> lines;
  bool all_undone = true;

  // Newest first: services launched as db, then api are stopped as api, then db. A failed stop
  // adds a line and clears all_undone, but the loop goes on.
  for (const auto& service : std::views::reverse(record.started_services)) {
    auto stopped = effects.stop(service);
    if (stopped) {
      lines.push_back(fmt::format("serviço {} parado", service));
    } else {
      lines.push_back(fmt::format("FALHA ao parar {}: {}", service, stopped.error().display()));
      all_undone = false;
    }
  }

  if (record.swapped) {
    if (!record.archive_zip) {
      lines.emplace_back("sem ZIP para restaurar: o roteiro não tinha o passo archive");
      all_undone = false;
    } else if (auto restored = effects.restore_app(app, *record.archive_zip); restored) {
      lines.emplace_back("código restaurado do ZIP");
    } else {
      lines.push_back(fmt::format("FALHA ao restaurar o código: {}", restored.error().display()));
      all_undone = false;
    }
  }

  if (record.database_touched) {
    if (!record.backup_id) {
      lines.emplace_back("sem dump para restaurar: o roteiro não tinha o passo backup");
      all_undone = false;
    } else if (auto restored = effects.restore_database(app, *record.backup_id); restored) {
      lines.emplace_back("banco restaurado do dump");
    } else {
      lines.push_back(fmt::format("FALHA ao restaurar o banco: {}", restored.error().display()));
      all_undone = false;
    }
  }

  // Comes last, so that services come back over the restored code and database. A service the plan
  // stopped and then launched is in both lists: the first loop stopped it and this one starts it
  // again.
  for (const auto& service : std::views::reverse(record.stopped_services)) {
    auto started = effects.start(service);
    if (started) {
      lines.push_back(fmt::format("serviço {} de volta no ar", service));
    } else {
      lines.push_back(fmt::format("FALHA ao subir {}: {}", service, started.error().display()));
      all_undone = false;
    }
  }

  InstallStatus status = InstallStatus::RolledBack;
  // A failed undo outranks a cancel: a cancelled install whose code could not be restored reports
  // Failed, not Cancelled.
  if (!all_undone) {
    status = InstallStatus::Failed;
  } else if (error.is<InstallError::Cancelled>()) {
    status = InstallStatus::Cancelled;
  }
  return Outcome{
      .status = status,
      .failed_step = std::string(failed_step),
      .error = error.display(),
      .backup_id = record.backup_id,
      .recovery = std::move(lines),
  };
}

}  // namespace install::executor
