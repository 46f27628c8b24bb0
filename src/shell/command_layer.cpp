/*
 * Joins the command table to the running application. A lookup through find pairs a table entry
 * with a handle built from the application's managed state, and the closure it returns is what the
 * dispatcher runs, on the UI thread or on a worker. The cancel flags and the maintenance state
 * must both be registered before the first lookup.
 */
#include "shell/command_layer.h"

#include "commands/app.h"
#include "commands/cancel.h"
#include "commands/lifecycle.h"
#include "commands/table.h"
#include "error_monitoring/error_monitoring.h"
#include "install/verify.h"

#include <memory>
#include <utility>

namespace shell {

namespace {

// The command layer's events, sent to the pages through the framework.
class PageEvents final : public commands::EventSink {
 public:
  explicit PageEvents(framework::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view event, const util::json::Json& payload) override { app_.emit(event, payload); }

 private:
  framework::AppHandle app_;
};

}  // namespace

CommandLayer command_layer() {
  CommandLayer layer;
  layer.register_state = [](framework::Builder& builder) {
    // Registered once, so the handles of separate lookups reach the same flags.
    builder.manage_shared(std::make_shared<commands::CancelFlags>());
  };
  layer.find = [](const framework::AppHandle& app, std::string_view name) -> std::optional<Comando> {
    const commands::Command* command = commands::find_command(name);
    if (command == nullptr) {
      return std::nullopt;
    }
    commands::AppHandle handle{
        .events = std::make_shared<PageEvents>(app),
        .cancel_flags = app.shared_state<commands::CancelFlags>(),
        .maintenance = *app.state<watchdog::Maintenance>(),
        .report_panic =
            [](std::string_view text) {
              // The thread name is read when a panic is reported, so it names the reporting thread
              // and not the one that did the lookup.
              error_monitoring::capture_panic(error_monitoring::current_thread_name(), text);
            },
        .artifact_public_key = std::string(install::verify::artifact_public_key()),
    };
    // The closure owns its handle because a worker may run it after find has returned; command
    // stays a plain pointer, so the table entry must outlive the closure.
    return Comando{command->instant, [command, handle = std::move(handle)](const util::json::Json& args) {
                     return command->run(handle, args);
                   }};
  };
  layer.start_supervised = commands::start_supervised;
  return layer;
}

}  // namespace shell
