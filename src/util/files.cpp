#include "util/files.h"

#include "util/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace util {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) {
    return std::unexpected(last_error());
  }
  std::string out;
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
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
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

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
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

std::expected<std::size_t, std::error_code> write_some(int fd, std::string_view bytes) {
  SigpipeBlock block;
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    const auto error = last_error();
    if (error.value() == EPIPE) {
      block.raised();
    }
    return std::unexpected(error);
  }
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode) {
  UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (!fd) {
    return std::unexpected(last_error());
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  if (::close(fd.release()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& temp, std::string_view bytes,
                                                  mode_t mode) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  UniqueFd fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (!fd) {
    return std::unexpected(last_error());
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(last_error());
  }
  if (::close(fd.release()) != 0) {
    return std::unexpected(last_error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace util
