#pragma once

// What lifecycle.h's functions are built from, for the tests to reach directly. Only its
// own source and the tests include this header.

#include "commands/lifecycle.h"

namespace commands::detail {

// The part of `uninstall_app_dir` after the stop, given the stop's result: a failed stop of an
// app that still runs answers the stop's error and removes nothing; otherwise the folders go.
util::Expected<void, std::string> remove_after_stop(const install::layout::Suite& suite, std::string_view app,
                                                    util::Expected<void, std::string> stopped);

}  // namespace commands::detail
