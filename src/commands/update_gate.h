#pragma once

#include "services/auto_update.h"
#include "util/result.h"

#include <optional>
#include <string>

// The command that tells whether the connector may be updated now. Runs on its caller's thread
// (a worker of the command layer, never the UI thread) and blocks on the connector's health.
namespace commands {

// `auto_update::avaliar` for the connector. Error: the text of `suite`.
util::Expected<auto_update::Veredito, std::string> bravik_update_gate(const std::optional<std::string>& installed,
                                                                      const std::optional<std::string>& latest);

}  // namespace commands
