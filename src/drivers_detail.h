#pragma once

#include "install/error.h"

#include <filesystem>

// Parts of the driver packages that tests and fuzz targets reach directly.
namespace drivers::detail {

// Reads, checks and rewrites the manifest `driver.json` of the unpacked package in `staging`:
// it must be UTF-8 JSON, an object whose `library` is a non-empty string naming a file of the
// package; its `files` becomes the listing of `listar`, and the whole manifest is written
// back pretty-printed with every object's keys in byte order, as a new file. Errors: `Step`
// "driver" with "o pacote não traz driver.json", "driver.json inválido: {}", "driver.json sem
// \"library\"" or "a biblioteca {} não está no pacote"; `Io` for the listing and the write.
// Blocks on the disk.
install::Result<void> rewrite_manifest(const std::filesystem::path& staging);

}  // namespace drivers::detail
