#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

// Reads a whole file as bytes.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` in place, creating it with `mode` (before the umask) or
// truncating it. The descriptor is close-on-exec; a short write is retried.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode = 0666);

// Replaces `path` by writing `bytes` in full to `temp` and renaming it over `path`, so a
// reader sees the old or the new content, never a partial one. `temp` is created afresh
// (an old one is removed first), so it carries `mode` from its first byte: files that hold
// secrets pass 0600. After a failed rename the temporary file stays.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& temp, std::string_view bytes,
                                                  mode_t mode = 0666);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. Writing to a pipe or
// socket whose reader is gone fails with EPIPE instead of raising SIGPIPE.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// One write() of up to `bytes.size()` bytes to a non-blocking `fd`; returns how many went
// out (0 when it would block). EPIPE is returned as an error instead of raising SIGPIPE.
std::expected<std::size_t, std::error_code> write_some(int fd, std::string_view bytes);

// The error code of the current `errno`.
std::error_code last_error();

}  // namespace util
