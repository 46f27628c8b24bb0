#include "util/temp_file.h"

#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace util {

namespace fs = std::filesystem;

Expected<TempFile, std::error_code> TempFile::create(fs::path path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  return create_new(std::move(path), mode);
}

Expected<TempFile, std::error_code> TempFile::create_new(fs::path path, mode_t mode) {
  UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (!fd) {
    return std::unexpected(last_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const auto error = last_error();
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return TempFile(std::move(path), std::move(fd), info.st_dev, info.st_ino);
}

Expected<TempFile, std::error_code> TempFile::create_unique(const fs::path& dir, std::string_view stem, mode_t mode) {
  constexpr int kAttempts = 16;
  std::random_device random;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    auto file = create_new(dir / (std::string(stem) + suffix), mode);
    if (!file) {
      if (file.error() == std::errc::file_exists) {
        continue;
      }
      return std::unexpected(file.error());
    }
    // The umask may have taken bits away.
    if (::fchmod(file->fd(), mode) != 0) {
      return std::unexpected(last_error());
    }
    return file;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

TempFile::TempFile(fs::path path, UniqueFd fd, dev_t device, ino_t inode)
    : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode), owned_(true) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      device_(other.device_),
      inode_(other.inode_),
      owned_(std::exchange(other.owned_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    device_ = other.device_;
    inode_ = other.inode_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  fd_.reset();
  if (owned_ && still_ours()) {
    ::unlink(path_.c_str());
  }
  owned_ = false;
}

bool TempFile::still_ours() const {
  struct stat info {};
  return ::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

Expected<void, std::error_code> TempFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

Expected<void, std::error_code> TempFile::finish() {
  // Without the flush, a crash of the machine soon after the rename could leave the final
  // name on a file whose content never reached the disk.
  if (::fsync(fd_.get()) != 0) {
    return std::unexpected(last_error());
  }
  if (::close(fd_.release()) != 0) {
    return std::unexpected(last_error());
  }
  if (!still_ours()) {
    return std::unexpected(make_error_code(FileError::kTempTakenOver));
  }
  return {};
}

Expected<void, std::error_code> TempFile::keep(const fs::path& final_path) {
  TRY(finish());
  if (::rename(path_.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  owned_ = false;
  return {};
}

Expected<void, std::error_code> TempFile::keep_new(const fs::path& final_path) {
  if (::fsync(fd_.get()) != 0) {
    return std::unexpected(last_error());
  }
  TRY(place_new(final_path));
  discard();
  return {};
}

Expected<void, std::error_code> TempFile::place_new(const fs::path& final_path) const {
  // The descriptor's link in /proc names the open file itself, not whatever its temporary name
  // holds now; linkat never follows a link at the new name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return {};
  }
  if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != ENOENT && errno != EMLINK) {
    return std::unexpected(last_error());
  }
  return copy_new(final_path);
}

Expected<void, std::error_code> TempFile::copy_new(const fs::path& final_path) const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) {
    return std::unexpected(last_error());
  }
  auto copy = TRY(create_new(final_path, info.st_mode & 07777));
  // Copied piece by piece: the file may be larger than memory allows at once.
  std::vector<char> buffer(std::size_t{1} << 20);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(last_error());
    }
    if (n == 0) {
      break;
    }
    TRY(copy.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    offset += n;
  }
  if (::fsync(copy.fd()) != 0) {
    return std::unexpected(last_error());
  }
  copy.owned_ = false;
  return {};
}

UniqueFd TempFile::unlink_and_release() {
  if (owned_ && still_ours()) {
    ::unlink(path_.c_str());
  }
  owned_ = false;
  return std::move(fd_);
}

}  // namespace util
