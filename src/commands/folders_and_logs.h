#pragma once

#include "util/result.h"

#include <filesystem>
#include <string>
#include <string_view>

// The commands that show an app's folder in the file manager, read an app's output log and
// write to the launcher log. Every body runs to its end on its caller's thread (a worker of the
// command layer, never the UI thread) and blocks on the disk or the start of `xdg-open`; none
// can be cancelled.
//
// Bodies that take an app name (`platform`) test it with `install::valid_app_name` before
// anything else ("nome de aplicativo inválido: {}" with the name as received), then find the
// data root ("HOME não está definida"). Errors are one text for the UI.
namespace commands {

// Starts "xdg-open" on `folder` without waiting for it: no input (/dev/null), the launcher's
// output and error, no other descriptor of the launcher (`util::spawn_detached`, whose reaper
// waits for it by its pid). Error: the system's text when it cannot be started.
util::Expected<void, std::string> reveal(const std::filesystem::path& folder);

// `reveal` of `apps/<app>`, or `runtime/<dir>` for a runtime name; "{} ainda não foi
// instalado" when that folder is missing.
util::Expected<void, std::string> open_app_folder(std::string_view platform);

// The last 500 lines of the app's output log; "{} é um runtime e não tem console próprio" for a
// runtime name, before anything is read.
util::Expected<std::string, std::string> read_app_log(std::string_view platform);

// Writes `line` to the launcher log as received.
util::Expected<void, std::string> log_line(const std::string& line);

}  // namespace commands
