/*
 * Runs launcher commands against a temporary home and records the events they emit. Commands are
 * looked up by name and run with a shared app handle, whose sink stores events under a mutex and
 * wakes waiting tests. Small helpers turn answers and log lines into easily compared text.
 */
#include "support/commands.h"

#include "install/verify.h"
#include "util/files.h"

#include <gtest/gtest.h>

namespace testing_support {

void RecordingSink::emit(std::string_view event, const util::json::Json& payload) {
  Event recorded{std::string(event), payload};
  std::function<void(const Event&)> hook;
  {
    // The hook is copied under the lock but called outside it, so it may use the sink itself. The
    // event is recorded only after the hook returns.
    const std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) {
    hook(recorded);
  }
  const std::lock_guard lock(mutex_);
  events_.push_back(std::move(recorded));
  changed_.notify_all();
}

std::vector<RecordingSink::Event> RecordingSink::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingSink::wait_for(const std::function<bool(const Event&)>& probe, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Each check scans from the first event, so one recorded before the call counts too. The probe
  // runs with the mutex held and must not call back into the sink.
  return changed_.wait_for(lock, patient(limit), [&] {
    for (const auto& event : events_) {
      if (probe(event)) {
        return true;
      }
    }
    return false;
  });
}

void RecordingSink::on_emit(std::function<void(const Event&)> hook) {
  const std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

CommandHome::CommandHome()
    : home_("HOME", dir_.path().c_str()),
      suite_{dir_.path() / ".local/share/pelto"},
      sink_(std::make_shared<RecordingSink>()),
      app_{sink_,
           std::make_shared<commands::CancelFlags>(),
           watchdog::Maintenance(),
           {},
           std::string(install::verify::artifact_public_key())} {}

util::Expected<util::json::Json, std::string> CommandHome::run(std::string_view name,
                                                               const util::json::Json& args) const {
  const commands::Command* command = commands::find_command(name);
  if (command == nullptr) {
    // Fails the test without stopping it; the caller still gets an error to handle.
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(std::string("<no such command>"));
  }
  return command->run(app_, args);
}

commands::AppHandle CommandHome::app_with_key(std::string public_key) const {
  // Changes a copy, so later calls to run() keep the original key.
  commands::AppHandle app = app_;
  app.artifact_public_key = std::move(public_key);
  return app;
}

std::vector<std::string> CommandHome::log_lines() const {
  std::vector<std::string> texts;
  const auto text = util::read_file(suite_.launcher_log());
  if (!text) {
    return texts;
  }
  for (const auto& line : lines_of(*text)) {
    // Drops the first word: "T1 started" gives "started". Without a space, find() returns npos,
    // npos + 1 wraps to 0, and the whole line stays.
    texts.push_back(line.substr(line.find(' ') + 1));
  }
  return texts;
}

util::json::Json json(std::string_view text) {
  auto value = util::json::parse_strict(text);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << value.error() << "\n" << text;
    return nullptr;
  }
  return std::move(*value);
}

// No JSON text starts with "!", so an error cannot be mistaken for a value.
std::string shown(const util::Expected<util::json::Json, std::string>& answer) {
  return answer ? util::json::compact(*answer) : "!" + answer.error();
}

}  // namespace testing_support
