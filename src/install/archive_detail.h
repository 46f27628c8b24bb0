#pragma once

// What tests may set of code archiving beyond the program's own calls. Only tests include
// this.

#include "install/archive.h"

#include <cstdint>

namespace install::archive::detail {

// Sizes that decide how a file goes into a code archive.
struct Limits {
  // Larger files are deflated as they are read instead of being held in memory.
  std::uint64_t in_memory_max = 16 << 20;
  // A file deflated as it is read gets ZIP64 sizes from this size on: below it, even
  // incompressible content stays under 4 GiB with what Deflate adds.
  std::uint64_t zip64_from = 0xFF000000;
};

// `archive_app` with the given limits.
Result<std::filesystem::path> archive_app(const layout::Suite& suite, std::string_view app, std::string_view version,
                                          std::string_view stamp_text, const Limits& limits);

}  // namespace install::archive::detail
