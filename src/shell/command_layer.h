#pragma once

#include "framework/app.h"
#include "services/watchdog.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// One command as the dispatcher sees it: whether it is answered at once on the UI thread, and
// its body, which reads its own arguments and never throws by contract.
struct Comando {
  bool instant = false;
  std::function<util::Expected<util::json::Json, std::string>(const util::json::Json& args)> run;
};

// The command of exactly this name, bound to the running application; nothing for an unknown
// name. Called on the UI thread.
using FindCommand = std::function<std::optional<Comando>(const framework::AppHandle&, std::string_view name)>;

// What the shell takes from the command layer.
struct CommandLayer {
  // Registers the command layer's managed state (the cancel-flag registry) with the builder;
  // called before `watchdog::Maintenance` is registered.
  std::function<void(framework::Builder&)> register_state;
  FindCommand find;
  // How the watchdog starts an app.
  watchdog::RestartFn start_supervised;
};

// The program's command layer, wired in command_layer.cpp.
CommandLayer command_layer();

}  // namespace shell
