#pragma once

// Pieces of a driver install that tests and fuzz targets reach on their own.

#include "services/drivers.h"

namespace drivers::detail {

// The last step of `install`: renames `staging` to `installed`. An installed copy is first
// renamed to `aside` (a leftover there removed before) and removed once the new folder is in
// place; when the second rename fails it is renamed back. Without an installed copy, a copy
// already in `aside` is treated the same way. Errors: `Io`; `staging` then stays.
install::Result<void> swap_in(const std::filesystem::path& staging, const std::filesystem::path& installed,
                              const std::filesystem::path& aside);

// Reads, checks and rewrites the manifest `driver.json` of the unpacked package in `staging`:
// it must be UTF-8 JSON, an object whose `library` is a non-empty string naming a file of the
// package; its `files` becomes the listing of `listar`, and the whole manifest is written
// back pretty-printed with every object's keys in byte order, as a new file. Errors: `Step`
// "driver" with "o pacote não traz driver.json", "driver.json inválido: {}", "driver.json sem
// \"library\"" or "a biblioteca {} não está no pacote"; `Io` for the listing and the write.
// Blocks on the disk.
install::Result<void> rewrite_manifest(const std::filesystem::path& staging);

}  // namespace drivers::detail
