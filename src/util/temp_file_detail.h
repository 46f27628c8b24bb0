#pragma once

// What tests may set of a temporary file beyond the program's own calls. Only tests include this.

#include "util/temp_file.h"

#include <filesystem>
#include <functional>
#include <system_error>

namespace util::detail {

// The ways of moving a file without replacing that the file system under it offers. The
// program takes whatever the kernel answers; a test turns a way off to reach the next one on
// any file system. A way turned off fails as a file system without it fails: the rename flag
// with EINVAL, a hard link with EPERM.
struct FileSystemFeatures {
  bool exclusive_rename = true;  // renameat2 with RENAME_NOREPLACE
  bool hard_links = true;
  // Runs just before the file is linked from its descriptor or moved by name, after any look
  // at its temporary name: what another process may do in that instant.
  std::function<void()> before_placing;
};

// `file.keep_new(final_path)` on a file system that offers only `features`.
Expected<void, std::error_code> keep_new(TempFile& file, const std::filesystem::path& final_path,
                                         const FileSystemFeatures& features);

}  // namespace util::detail
