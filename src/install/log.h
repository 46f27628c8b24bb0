#pragma once

#include "install/layout.h"

#include <string_view>

namespace install::log {

// Appends "{UTC RFC 3339 time} {text}\n" to `logs/launcher.log` of the data root, creating
// the folder and file when missing. Never fails and reports nothing: logging never changes
// the operation that logs. A link, FIFO or device in the log's place takes no line. Each
// line goes out in one write() on an O_APPEND descriptor, so lines from many threads and
// processes never interleave. Any thread may call it.
void write(const layout::Suite& suite, std::string_view text) noexcept;

}  // namespace install::log
