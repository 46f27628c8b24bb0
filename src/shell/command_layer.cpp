#include "shell/command_layer.h"

#include "supervise.h"

namespace shell {

// The program's wiring to the layers below. Until the command bodies are linked in, no command
// name is known (every call fails as not found) and the watchdog starts apps directly through
// app supervision.
CommandLayer command_layer() {
  CommandLayer layer;
  layer.register_state = [](framework::Builder&) {};
  layer.find = [](const framework::AppHandle&, std::string_view) -> std::optional<Comando> { return std::nullopt; };
  layer.start_supervised = [](const install::layout::Suite& suite, std::string_view app) {
    return supervise::start(suite, app);
  };
  return layer;
}

}  // namespace shell
