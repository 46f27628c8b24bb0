/*
 * Fetches the connector's suite and hands it with both versions to the update check; without a
 * suite, its error text is returned and nothing is checked.
 */
#include "commands/update_gate.h"

#include "commands/suite.h"

namespace commands {

namespace {

using install::layout::Suite;

}  // namespace

util::Expected<auto_update::Veredito, std::string> bravik_update_gate(const std::optional<std::string>& installed,
                                                                      const std::optional<std::string>& latest) {
  const Suite suite = TRY(commands::suite());
  return auto_update::avaliar(suite, installed, latest);
}

}  // namespace commands
