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

bool TempFile::still_ours() const { return is_at(path_); }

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

// Renames `from` to `to` unless something has that name (EEXIST). Without an exclusive rename
// (FAT and exFAT through FUSE): a look, then a plain rename, which would replace. Another writer
// that makes `to` in the instant between the two loses its entry; the other ways are worse: a
// copy needs room for two files and shows a partial one, and a placeholder made there
// exclusively shows an empty one.
int rename_without_replacing(const fs::path& from, const fs::path& to, const detail::FileSystemFeatures& features) {
  if (rename_noreplace(from, to, features) == 0) {
    return 0;
  }
  if (!lacks_exclusive_rename(errno)) {
    return -1;
  }
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) {
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// A new name for the open file `fd` (its link in /proc names the file itself, not whatever its
// temporary name holds now); never follows a link at `to`. Where `features` lacks hard links,
// fails as such a file system does.
int link_descriptor(int fd, const fs::path& to, const detail::FileSystemFeatures& features) {
  if (!features.hard_links) {
    errno = EPERM;
    return -1;
  }
  if (features.before_placing) {
    features.before_placing();
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

// The file system has no hard links: EPERM is what FAT and exFAT answer, in the kernel and
// through FUSE.
bool lacks_hard_links(int error) { return error == EPERM || error == ENOSYS || error == ENOTSUP; }

// The longest file name most file systems take, in bytes.
constexpr std::size_t kNameMax = 255;

// The start of the hidden names beside `final_path` (".NAME."), short enough that the eight
// random digits of `create_new_in` still fit: a long name is cut, never inside a character.
std::string hidden_stem(const fs::path& final_path) {
  std::string name = final_path.filename().string();
  constexpr std::size_t kLongest = kNameMax - 2 - 8;
  if (name.size() > kLongest) {
    std::size_t cut = kLongest;
    // A UTF-8 continuation byte is 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    name.resize(cut);
  }
  return "." + name + ".";
}

// Moves what `final_path` holds away from it, never replacing anything: back to `preferred`,
// or, with that name taken, to a fresh hidden name beside `final_path`.
Expected<void, std::error_code> move_away(const fs::path& final_path, const fs::path& preferred,
                                          const detail::FileSystemFeatures& features) {
  int error = rename_without_replacing(final_path, preferred, features) == 0 ? 0 : errno;
  constexpr int kAttempts = 16;
  std::random_device random;
  for (int attempt = 0; error == EEXIST && attempt < kAttempts; ++attempt) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const fs::path aside = final_path.parent_path() / (hidden_stem(final_path) + suffix);
    error = rename_without_replacing(final_path, aside, features) == 0 ? 0 : errno;
  }
  if (error != 0) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return {};
}

}  // namespace

Expected<void, std::error_code> detail::keep_new(TempFile& file, const fs::path& final_path,
                                                 const FileSystemFeatures& features) {
  // Without the flush, a crash of the machine soon after the move could leave the final name
  // on a file whose content never reached the disk.
  if (::fsync(file.fd_.get()) != 0) {
    return std::unexpected(last_error());
  }
  auto placed = file.place(final_path, features);
  if (!placed && placed.error() == make_error_code(FileError::kTempTakenOver)) {
    // Only the descriptor holds this file now. Its bytes go to a new file that is then placed
    // as it would have been, never written under the final name.
    auto copy = TRY(file.copy_beside(final_path));
    placed = copy.place(final_path, features);
  }
  if (!placed) {
    return placed;
  }
  file.discard();
  return {};
}

bool TempFile::is_at(const fs::path& path) const {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

Expected<void, std::error_code> TempFile::place(const fs::path& final_path,
                                                const detail::FileSystemFeatures& features) {
  // A new name for the file itself: whatever is at its temporary name meanwhile plays no part.
  // The temporary name goes later, with `discard`, while it still names this file; a kill in
  // between leaves one whole file under both names.
  if (link_descriptor(fd_.get(), final_path, features) == 0) {
    return {};
  }
  const int error = errno;
  if (error == ENOENT) {
    // The file has no name left to link, or /proc is not mounted (or the folder is gone, which
    // the move by name finds out).
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) {
      return std::unexpected(last_error());
    }
    if (info.st_nlink == 0) {
      return std::unexpected(make_error_code(FileError::kTempTakenOver));
    }
  } else if (!lacks_hard_links(error)) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return move_by_name(final_path, features);
}

Expected<void, std::error_code> TempFile::move_by_name(const fs::path& final_path,
                                                       const detail::FileSystemFeatures& features) {
  const auto taken_over = std::unexpected(make_error_code(FileError::kTempTakenOver));
  if (!still_ours()) {
    return taken_over;
  }
  if (features.before_placing) {
    features.before_placing();
  }
  // One step: a kill leaves the file under one name or the other.
  if (rename_without_replacing(path_, final_path, features) != 0) {
    const auto error = last_error();
    if (error == std::errc::no_such_file_or_directory && !still_ours()) {
      return taken_over;
    }
    return std::unexpected(error);
  }
  // The name was looked at, then moved: another entry may have come there in between.
  if (is_at(final_path)) {
    owned_ = false;
    return {};
  }
  TRY(move_away(final_path, path_, features));
  return taken_over;
}

Expected<TempFile, std::error_code> TempFile::copy_beside(const fs::path& final_path) const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) {
    return std::unexpected(last_error());
  }
  auto copy = TRY(create_new_in(final_path.parent_path(), hidden_stem(final_path), info.st_mode & 07777));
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
