/*
 * Runs install effects on the wrapped object and records how each one ended. The inner call is an
 * argument of `step`, so it has already succeeded or failed when `step` writes its line, and an
 * operation still under way has no line yet. `step` hands the result back, so the caller sees what
 * `inner_` returned. `suite_` serves to find the log.
 */
#include "install/logged.h"

namespace install::log {

bool Logged::cancelled() { return inner_->cancelled(); }

Result<std::string> Logged::backup(std::string_view app) { return step("backup", inner_->backup(app)); }

Result<StopOutcome> Logged::stop(std::string_view service) {
  return step(fmt::format("stop {}", service), inner_->stop(service));
}

// The label holds the version but not the app: a successful archive(app, "1.4.0") logs "  archive
// 1.4.0 ok" whatever `app` is.
Result<std::filesystem::path> Logged::archive(std::string_view app, std::string_view version) {
  return step(fmt::format("archive {}", version), inner_->archive(app, version));
}

Result<std::filesystem::path> Logged::extract(std::string_view app, std::string_view version) {
  return step(fmt::format("extract {}", version), inner_->extract(app, version));
}

Result<void> Logged::swap(std::string_view app, std::string_view version) {
  return step(fmt::format("swap {}", version), inner_->swap(app, version));
}

// Both arguments reach `inner_`, but the line says just "migrate".
Result<void> Logged::migrate(std::string_view app, std::uint64_t timeout_ms) {
  return step("migrate", inner_->migrate(app, timeout_ms));
}

Result<void> Logged::run_script(const std::filesystem::path& script, std::uint64_t timeout_ms) {
  return step(fmt::format("run_script {}", script.string()), inner_->run_script(script, timeout_ms));
}

Result<StartOutcome> Logged::start(std::string_view service) {
  return step(fmt::format("start {}", service), inner_->start(service));
}

Result<void> Logged::healthcheck(std::string_view app, std::string_view url, std::uint64_t timeout_ms) {
  return step(fmt::format("healthcheck {}", url), inner_->healthcheck(app, url, timeout_ms));
}

Result<void> Logged::restore_app(std::string_view app, const std::filesystem::path& archive) {
  return step(fmt::format("restore_app {}", archive.string()), inner_->restore_app(app, archive));
}

Result<void> Logged::restore_database(std::string_view app, std::string_view backup_id) {
  return step(fmt::format("restore_database {}", backup_id), inner_->restore_database(app, backup_id));
}

}  // namespace install::log
