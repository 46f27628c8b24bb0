#pragma once

#include "install/layout.h"
#include "util/result.h"

#include <expected>
#include <string>

namespace commands {

// The data root `$HOME/.local/share/pelto`, or "HOME não está definida" when HOME is missing
// or empty. Reads nothing on disk and creates nothing.
util::Expected<install::layout::Suite, std::string> suite();

}  // namespace commands
