#pragma once

// What the command bodies of several files share. Only the command layer's own files include
// this header.

#include "install/error.h"
#include "install/runtime.h"
#include "util/result.h"

#include <string>
#include <string_view>

namespace commands::common {

// Nothing when `platform` passes `install::valid_app_name`; else "nome de aplicativo inválido:
// {}" with the name as received.
util::Expected<void, std::string> check_name(std::string_view platform);

// The runtime package that `name` names, or nullptr for an app.
const install::runtime::Runtime* runtime_named(std::string_view name);

// The text of a folder-creation failure: the system's own, without the install layer's prefix.
std::string system_text(const install::InstallError& error);

}  // namespace commands::common
