/*
 * Creates regular files on disk from memory or from an archive entry, with the entry's permission
 * bits and times. meta_of gathers those, create opens a new file under the target name, and both
 * write methods end in finish, which sets the times and closes. A write that fails after create
 * unlinks the file.
 */
#include "install/file_maker.h"

#include "install/libarchive_io.h"
#include "util/files.h"
#include "util/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace install::tar {

namespace {

namespace fs = std::filesystem;

// The process's file-creation mask, read without changing it (changing it would race with
// other threads); nothing when the kernel does not tell.
std::optional<mode_t> current_umask() {
  // The kernel prints the mask in octal, as in "Umask: 0022", hence base 8 below. Anything left
  // after the digits makes the mask unknown.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      const std::string_view text = util::trim(std::string_view(line).substr(6));
      unsigned value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
      if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
      }
      return static_cast<mode_t>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

FileMeta meta_of(archive_entry* entry) {
  FileMeta meta;
  // Keeps the nine rwx bits and drops setuid, setgid and sticky: 04755 becomes 0755.
  meta.perm = archive_entry_perm(entry) & 0777;
  meta.times[0] = {archive_entry_atime_is_set(entry) ? archive_entry_atime(entry) : 0,
                   archive_entry_atime_is_set(entry) ? archive_entry_atime_nsec(entry) : UTIME_OMIT};
  meta.times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  return meta;
}

// An unknown mask makes create call fchmod each time. With a mask of 0022, 0755 loses no bits and
// skips the call, while 0775 & 0022 is 0020, so the lost group write bit is put back.
FileMaker::FileMaker() : umask_(current_umask()) {}

Result<util::UniqueFd> FileMaker::create(const fs::path& target, mode_t perm) const {
  util::UniqueFd file;
  // A failed open clears one obstacle before the next try: a missing parent is created, an
  // existing name is unlinked. The bound ends the loop if the obstacle keeps coming back.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL fails on a symlink at the name too, so it is the link that gets unlinked and its
    // target stays untouched.
    file.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (file) {
      break;
    }
    if (errno == ENOENT) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
    } else if (errno != EEXIST || ::unlink(target.c_str()) != 0) {
      return fail(InstallError::io(util::last_error()));
    }
  }
  if (!file) {
    return fail(InstallError::io(util::last_error()));
  }
  // The mode was set at creation unless the umask took bits away.
  if ((!umask_ || (perm & *umask_) != 0) && ::fchmod(file.get(), perm) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  return file;
}

Result<void> FileMaker::write_whole(const fs::path& target, std::string_view data, const FileMeta& meta) const {
  util::UniqueFd file = TRY(create(target, meta.perm));
  auto written = finish(std::move(file), data, meta);
  if (!written) {
    ::unlink(target.c_str());
  }
  return written;
}

Result<void> FileMaker::write_streamed(struct archive* reader, archive_entry* entry, const fs::path& target,
                                       const FileMeta& meta) const {
  util::UniqueFd file = TRY(create(target, meta.perm));
  auto written = copy_blocks(reader, entry, file.get());
  if (written) {
    written = finish(std::move(file), {}, meta);
  }
  if (!written) {
    ::unlink(target.c_str());
  }
  return written;
}

Result<void> FileMaker::write_at(int fd, std::string_view data, off_t offset) {
  // pwrite may take fewer bytes than asked: if 4 of 10 go in at offset 100, the next round writes
  // 6 at 104.
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(InstallError::io(util::last_error()));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

Result<void> FileMaker::finish(util::UniqueFd file, std::string_view data, const FileMeta& meta) {
  TRY(write_at(file.get(), data, 0));
  // Comes after the last write, which would itself move the modification time.
  if (::futimens(file.get(), meta.times) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  // A delayed write error (a full disk on some file systems) shows up at close.
  if (::close(file.release()) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  return {};
}

Result<void> FileMaker::copy_blocks(struct archive* reader, archive_entry* entry, int fd) {
  // Furthest byte written so far. With blocks ending at 600 and an entry size of 1000, the
  // ftruncate below extends the file to 1000 with zeros.
  la_int64_t end = 0;
  TRY(for_each_block(reader, [&](std::string_view block, la_int64_t offset) -> Result<void> {
    end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(block.size()));
    return write_at(fd, block, offset);
  }));
  // A sparse file may end in a hole that no block covered.
  if (end < archive_entry_size(entry) && ::ftruncate(fd, archive_entry_size(entry)) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  return {};
}

}  // namespace install::tar
