/*
 * Helpers the command bodies share: a name check that takes its text from the install layer's own
 * error, a lookup of runtimes by artifact name, and an error text that gives I/O failures in the
 * system's words only.
 */
#include "commands/common.h"

namespace commands::common {

util::Expected<void, std::string> check_name(std::string_view platform) {
  if (!install::valid_app_name(platform)) {
    return std::unexpected(install::InstallError(install::InstallError::InvalidApp{std::string(platform)}).display());
  }
  return {};
}

const install::runtime::Runtime* runtime_named(std::string_view name) {
  for (const auto* runtime : install::runtime::ALL) {
    if (runtime->artifact == name) {
      return runtime;
    }
  }
  return nullptr;
}

std::string system_text(const install::InstallError& error) {
  if (error.is<install::InstallError::Io>()) {
    return error.as<install::InstallError::Io>().message;
  }
  return error.display();
}

}  // namespace commands::common
