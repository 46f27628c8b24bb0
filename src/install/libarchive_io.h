#pragma once

// What the parts of the tar.gz extraction share of libarchive: its errors as values and the
// reading of an entry's data. Internal to install::download::extract_tar_gz.

#include "install/error.h"

#include <archive.h>

#include <cstddef>
#include <string_view>

namespace install::tar {

// The last error of the reader or writer `a`, as an `Io` error.
inline InstallError archive_io(struct archive* a) {
  const char* text = archive_error_string(a);
  return InstallError::io(text != nullptr ? text : "erro desconhecido do leitor de arquivos");
}

// Hands the current entry's data blocks, in the archive's order, to `take(block, offset)`;
// stops at the first error, the reader's or `take`'s.
template <class Take>
Result<void> for_each_block(struct archive* reader, Take&& take) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      return {};
    }
    if (r < ARCHIVE_WARN) {
      return fail(archive_io(reader));
    }
    TRY(take(std::string_view(static_cast<const char*>(block), size), offset));
  }
}

}  // namespace install::tar
