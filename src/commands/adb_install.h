#pragma once

#include "util/result.h"

#include <string>

// The command that installs an APK on an Android device. Runs on its caller's thread (a worker
// of the command layer, never the UI thread) and blocks on adb, up to its install time-out.
namespace commands {

// `adb::install`, then, when the data root is known, "adb_install {} ok" / "adb_install {}
// FALHOU: {}" with the APK path.
util::Expected<void, std::string> adb_install(const std::string& serial, const std::string& path);

}  // namespace commands
