/*
 * Reads, writes, replaces and streams files through raw descriptors, and reports failures as error
 * codes instead of exceptions. System call failures carry errno through last_error, while
 * conditions found by the code itself use a category of their own. Both descriptor writers hold a
 * SigpipeBlock, so a closed pipe comes back as EPIPE rather than ending the process. The
 * path-based writers either truncate the target in place or fill a temporary file first.
 */
#include "util/files.h"

#include "util/fd.h"
#include "util/temp_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

namespace util {

// Call it right after the failing call, since any later library call may overwrite errno. In the
// returns below, the code is built before the descriptor's destructor runs.
std::error_code last_error() { return {errno, std::generic_category()}; }

namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "util::file"; }
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::kNotRegular:
        return "não é um arquivo comum";
      case FileError::kTooLarge:
        return "arquivo maior que o limite";
      case FileError::kTempTakenOver:
        return "o arquivo temporário foi trocado por outro processo";
    }
    return "erro de arquivo";
  }
};

}  // namespace

// Error codes compare their categories by address, so every FileError has to share this one
// instance.
const std::error_category& file_category() {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileError error) { return {static_cast<int>(error), file_category()}; }

Expected<std::string, std::error_code> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may never come. The
  // descriptor is only read after fstat has shown a regular file, for which the flag changes
  // nothing.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd{::open(path.c_str(), flags)};
  if (!fd) {
    return std::unexpected(last_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(last_error());
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(make_error_code(FileError::kNotRegular));
  }
  // Refuses an oversized file before anything is read, and so also bounds the reservation below by
  // max_bytes.
  if (static_cast<std::uint64_t>(info.st_size) > options.max_bytes) {
    return std::unexpected(make_error_code(FileError::kTooLarge));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (n == 0) {
      return out;
    }
    // Files of /proc report no size, and a file may grow while it is read.
    if (static_cast<std::size_t>(n) > options.max_bytes - out.size()) {
      // The subtraction in this test cannot wrap, because out never grows past max_bytes. With a
      // limit of 100 and 90 bytes held, a read of 11 fails and a read of 10 is still accepted.
      return std::unexpected(make_error_code(FileError::kTooLarge));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Blocks SIGPIPE in the calling thread while it lives; a SIGPIPE raised meanwhile by a
// write to a closed pipe is taken off the pending set before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the block belongs to someone else, and the destructor must
    // leave it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    // Runs while SIGPIPE is still blocked: restoring the mask first could deliver the signal. The
    // zero timeout makes sigtimedwait return at once when nothing is pending, and only an
    // interruption repeats it.
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

// Loops because write may accept only part of the data: if 4 of 10 bytes go out, the next round
// offers the remaining 6. On failure, the bytes already written stay written and their count is
// not reported. A full non-blocking descriptor also ends the loop with an error.
Expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  SigpipeBlock block;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const auto error = last_error();
      if (error.value() == EPIPE) {
        block.raised();
      }
      return std::unexpected(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Unlike write_all, success may cover only the front of `bytes`, so the caller must use the
// returned count to continue.
Expected<std::size_t, std::error_code> write_some(int fd, std::string_view bytes) {
  SigpipeBlock block;
  auto written = transfer_some([&] { return ::write(fd, bytes.data(), bytes.size()); });
  if (!written && written.error().value() == EPIPE) {
    block.raised();
  }
  return written;
}

// The old content is gone as soon as open succeeds, so a later failure leaves the file empty or
// partial. `mode` matters only when the file is created, and a symbolic link as the last path
// component makes open fail.
Expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode)};
  if (!fd) {
    return std::unexpected(last_error());
  }
  TRY(write_all(fd.get(), bytes));
  // Closed by hand because close can still report a write error, which the destructor could not
  // return. release gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// `path` comes into play only in the last step, once all bytes are in `temp`; a failed create or
// write returns before that.
Expected<void, std::error_code> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                                             std::string_view bytes, mode_t mode) {
  auto file = TRY(TempFile::create(temp, mode));
  TRY(file.write(bytes));
  return file.keep(path);
}

Expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path temp = path;
  // Appends to the whole name instead of replacing the extension: `a.json` gives `a.json.tmp` in
  // the same folder. Calls for the same path therefore share one temporary name.
  temp += ".tmp";
  return replace_file(path, temp, bytes, mode);
}

// There is no size limit, and `consume` may already have received chunks when an error is
// returned. Each view points into the reused buffer, so it must be copied if needed after the
// callback returns.
Expected<void, std::error_code> stream_file(const std::filesystem::path& path,
                                            const std::function<void(std::string_view)>& consume) {
  // O_NONBLOCK changes nothing for a regular file, but a FIFO must not hang the caller waiting
  // for a writer.
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd) {
    return std::unexpected(last_error());
  }
  constexpr std::size_t kChunk = 65536;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (n == 0) {
      return {};
    }
    consume(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
}

}  // namespace util
