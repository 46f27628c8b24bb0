/*
 * Derives the data root from the home folder alone: with home `/home/u` it is
 * `/home/u/.local/share/pelto`.
 */
#include "commands/suite.h"

#include "util/env.h"

namespace commands {

util::Expected<install::layout::Suite, std::string> suite() {
  const auto home = util::home_folder(util::HomeFallback::kNone);
  if (!home) {
    return std::unexpected(std::string("HOME não está definida"));
  }
  return install::layout::Suite{*home / ".local/share/pelto"};
}

}  // namespace commands
