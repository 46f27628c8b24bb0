#pragma once

#include "commands/cancel.h"
#include "services/watchdog.h"
#include "util/json.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// What the command layer needs of the running application, and nothing of its window: the
// shell fills these from its own state; tests fill them with plain objects.
namespace commands {

// Sends events to the UI. Any thread may call `emit`; it never waits for the UI thread and never throws.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const util::json::Json& payload) = 0;
};

// "The application handle": what the bodies need of the running application.
struct AppHandle {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<CancelFlags> cancel_flags;  // the one registry of the run
  watchdog::Maintenance maintenance;          // copies share one state
  // Told the answer text of every command whose body died (an exception escaped it), on the
  // body's thread, before that answer is given; may be empty. Must not throw.
  std::function<void(std::string_view)> report_panic;
  // The minisign public key that store artifacts must be signed with: the build setting
  // (`install::verify::artifact_public_key`), or a test's own key.
  std::string artifact_public_key;
};

}  // namespace commands
