#include "util/temp_file.h"

#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace util {

namespace fs = std::filesystem;

Expected<TempFile, std::error_code> TempFile::create(fs::path path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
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
  TRY(finish());
  if (::link(path_.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  owned_ = false;
  // The file is in place under both names; a temporary name that stays is only clutter,
  // replaced by the next `create` of it.
  ::unlink(path_.c_str());
  return {};
}

}  // namespace util
