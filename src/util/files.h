#pragma once

#include "util/result.h"

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

// Failures of the file helpers beyond the system's own errors.
enum class FileError {
  kNotRegular = 1,  // a reader met a folder, FIFO, socket or device
  kTooLarge,        // a reader met a file above its size limit
  kTempTakenOver,   // another writer took a temporary file's name
};
const std::error_category& file_category();
std::error_code make_error_code(FileError error);

// How `read_file` opens and bounds a file.
struct ReadOptions {
  // A longer file fails with `FileError::kTooLarge` instead of filling the memory.
  std::size_t max_bytes = std::size_t{64} << 20;
  // False: a symbolic link at the last component of the path fails (ELOOP).
  bool follow_links = true;
};

// For the launcher's own small files (settings, `.env`, markers, pointer files, configuration
// it writes): at most 1 MiB, and never read through a link placed where the file should be.
inline constexpr ReadOptions kOwnSmallFile{.max_bytes = std::size_t{1} << 20, .follow_links = false};

// Reads a whole regular file as bytes. A FIFO, device, socket or folder in its place fails at
// once with `FileError::kNotRegular` (the open never waits for a writer, and never makes a
// terminal the controlling one); a file above `options.max_bytes` with `FileError::kTooLarge`.
// Other errors: the system's. Blocks on the disk; any thread.
Expected<std::string, std::error_code> read_file(const std::filesystem::path& path, const ReadOptions& options = {});

// Feeds the file's bytes to `consume`, in pieces of up to 64 KiB, as they are read. The open
// never waits for a writer (a FIFO in the file's place gives no bytes). Errors: the system's.
// Blocks on the disk; any thread.
Expected<void, std::error_code> stream_file(const std::filesystem::path& path,
                                            const std::function<void(std::string_view)>& consume);

// Writes `bytes` to `path` in place, creating it with `mode` (before the umask) or truncating
// it (an existing file keeps its mode). A symbolic link at the last component of the path is
// never written through (ELOOP). The descriptor is close-on-exec; a short write is retried.
// Not atomic: a reader may see part of the text, and a failure may leave it cut short. Small
// files that readers must see whole go through `replace_file`.
Expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0666);

// Replaces `path` by writing `bytes` in full to the temporary file `temp` and renaming it over
// `path` (see `TempFile`): a reader sees the old or the new content, never a part of it; the
// temporary file has `mode` from its first byte (files with secrets pass 0600), is flushed to
// the disk before the rename, and is removed on every failure. A symbolic link at `path` is
// replaced, never followed. `temp` must be in the same folder as `path`.
Expected<void, std::error_code> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                                             std::string_view bytes, mode_t mode = 0666);

// `replace_file` through the temporary file `{path}.tmp`.
Expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                             mode_t mode = 0666);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. Writing to a pipe or
// socket whose reader is gone fails with EPIPE instead of raising SIGPIPE.
Expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// One write() of up to `bytes.size()` bytes to a non-blocking `fd`; returns how many went
// out (0 when it would block). EPIPE is returned as an error instead of raising SIGPIPE.
Expected<std::size_t, std::error_code> write_some(int fd, std::string_view bytes);

// The error code of the current `errno`.
std::error_code last_error();

// One transfer by `attempt` (a write() or send() of the bytes at hand, returning what it
// returns), repeated while a signal interrupts it: how many bytes went, 0 when the descriptor
// would block, else the error.
template <class Attempt>
Expected<std::size_t, std::error_code> transfer_some(Attempt&& attempt) {
  for (;;) {
    const auto n = attempt();
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    return std::unexpected(last_error());
  }
}

}  // namespace util

template <>
struct std::is_error_code_enum<util::FileError> : std::true_type {};
