#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// What the fuzz targets share: a check that ends the run when a property breaks, and the
// fuzzer's bytes as text.

// Ends the process with a report when `condition` is false, so libFuzzer records the input
// as a crash. The remaining arguments are a fmt format and its values, naming what broke.
#define FUZZ_CHECK(condition, ...)                                                        \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      ::fuzz_support::broken(#condition, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                     \
  } while (0)

namespace fuzz_support {

// Prints the broken property and aborts.
[[noreturn]] void broken(const char* condition, const char* file, int line, const std::string& detail);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process under the temporary folder (TMPDIR), made on first use and removed
// when the process ends normally. Every target keeps its files below it.
const std::filesystem::path& scratch();

// Removes `path` with everything below it (a folder made read-only included) and creates it
// again empty. Aborts when that fails: a target cannot go on with a dirty folder.
void reset_dir(const std::filesystem::path& path);

// Writes `bytes` to `path` (created or truncated); aborts on failure.
void put_file(const std::filesystem::path& path, std::string_view bytes);

// Reads the whole file; aborts on failure.
std::string get_file(const std::filesystem::path& path);

}  // namespace fuzz_support
