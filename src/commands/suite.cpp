#include "commands/suite.h"

#include <cstdlib>

namespace commands {

util::Expected<install::layout::Suite, std::string> suite() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(std::string("HOME não está definida"));
  }
  return install::layout::Suite{std::filesystem::path(home) / ".local/share/pelto"};
}

}  // namespace commands
