#pragma once

// What tests may set of a download beyond the program's own calls. Only tests include this.

#include "install/download.h"

#include <chrono>

namespace install::download::detail {

// The waits of a transfer. The program uses the defaults; tests shorten them.
struct Timing {
  std::chrono::milliseconds wait{200};
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
};

// `fetch` with the given waits.
Result<void> fetch(const std::string& url, const std::filesystem::path& destination, const Progress& progress,
                   const Timing& timing);

}  // namespace install::download::detail
