#include "util/temp_file.h"

#include "util/files.h"
#include "util/temp_file_detail.h"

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
  auto file = TRY(create_new_in(dir, stem, mode));
  // The umask may have taken bits away.
  if (::fchmod(file.fd(), mode) != 0) {
    return std::unexpected(last_error());
  }
  return file;
}

Expected<TempFile, std::error_code> TempFile::create_new_in(const fs::path& dir, std::string_view stem, mode_t mode) {
  constexpr int kAttempts = 16;
  std::random_device random;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    auto file = create_new(dir / (std::string(stem) + suffix), mode);
    if (file || file.error() != std::errc::file_exists) {
      return file;
    }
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
  return detail::keep_new(*this, final_path, detail::FileSystemFeatures{});
}

namespace {

// renameat2 with RENAME_NOREPLACE; where `features` lacks it, fails as such a file system does.
int rename_noreplace(const fs::path& from, const fs::path& to, const detail::FileSystemFeatures& features) {
  if (!features.exclusive_rename) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// The file system has no exclusive rename: EINVAL from file systems without the flag (FUSE ones
// among them), ENOSYS from kernels or sandboxes without renameat2.
bool lacks_exclusive_rename(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// A new name for the open file `fd` (its link in /proc names the file itself, not whatever its
// temporary name holds now); never follows a link at `to`. Where `features` lacks hard links,
// fails as such a file system does.
int link_descriptor(int fd, const fs::path& to, const detail::FileSystemFeatures& features) {
  if (!features.hard_links) {
    errno = EPERM;
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

// The file system has no hard links: EPERM is what FAT and exFAT answer, in the kernel and
// through FUSE.
bool lacks_hard_links(int error) { return error == EPERM || error == ENOSYS || error == ENOTSUP; }

}  // namespace

Expected<void, std::error_code> detail::keep_new(TempFile& file, const fs::path& final_path,
                                                 const FileSystemFeatures& features) {
  // Without the flush, a crash of the machine soon after the move could leave the final name
  // on a file whose content never reached the disk.
  if (::fsync(file.fd_.get()) != 0) {
    return std::unexpected(last_error());
  }
  auto moved = file.move_new(final_path, features);
  if (!moved && moved.error() == std::errc::no_such_file_or_directory) {
    // The temporary name no longer holds this file; only its descriptor does. Its bytes go to a
    // new file that is then moved as it would have been, never written under the final name.
    auto copy = TRY(file.copy_beside(final_path));
    moved = copy.move_new(final_path, features);
  }
  if (!moved) {
    return moved;
  }
  file.discard();
  return {};
}

Expected<void, std::error_code> TempFile::move_new(const fs::path& final_path,
                                                   const detail::FileSystemFeatures& features) {
  if (!still_ours()) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // One step that never replaces: a kill leaves the file under one name or the other.
  if (rename_noreplace(path_, final_path, features) == 0) {
    owned_ = false;
    return {};
  }
  if (!lacks_exclusive_rename(errno)) {
    return std::unexpected(last_error());
  }
  // Never replaces either; the temporary name then goes with `discard`, while it still names
  // this file. A kill in between leaves one whole file under both names.
  if (link_descriptor(fd_.get(), final_path, features) == 0) {
    return {};
  }
  if (!lacks_hard_links(errno)) {
    return std::unexpected(last_error());
  }
  // Neither (FAT and exFAT through FUSE): a look, then a rename, which would replace. Another
  // writer that makes the final name in the instant between the two loses its file; the other
  // ways are worse: a copy needs room for two files and shows a partial one under the final
  // name, and a placeholder made there exclusively shows an empty one.
  struct stat info {};
  if (::lstat(final_path.c_str(), &info) == 0) {
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  if (errno != ENOENT) {
    return std::unexpected(last_error());
  }
  if (::rename(path_.c_str(), final_path.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  owned_ = false;
  return {};
}

Expected<TempFile, std::error_code> TempFile::copy_beside(const fs::path& final_path) const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) {
    return std::unexpected(last_error());
  }
  auto copy =
      TRY(create_new_in(final_path.parent_path(), "." + final_path.filename().string() + ".", info.st_mode & 07777));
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
  return copy;
}

UniqueFd TempFile::unlink_and_release() {
  if (owned_ && still_ours()) {
    ::unlink(path_.c_str());
  }
  owned_ = false;
  return std::move(fd_);
}

}  // namespace util
