#pragma once

// The regular files of the tar.gz extraction, created afresh with their mode and times and
// never written through a link. Internal to install::download::extract_tar_gz.

#include "install/error.h"
#include "util/fd.h"

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

// libarchive's reader and entry, used here only through pointers.
struct archive;
struct archive_entry;

namespace install::tar {

// What a new file gets besides its bytes.
struct FileMeta {
  mode_t perm = 0644;
  timespec times[2]{};  // access and modification
};

// The permission bits and times of `entry`; an access time the entry lacks is left alone.
FileMeta meta_of(archive_entry* entry);

// Creates regular files afresh: anything standing at the place but a folder is replaced,
// never written through; missing parent folders are created.
class FileMaker {
 public:
  FileMaker();

  // An open descriptor of the new, empty file, with exactly `perm` as its mode.
  Result<util::UniqueFd> create(const std::filesystem::path& target, mode_t perm) const;

  // Writes the whole content held in memory. A failure removes the file again.
  Result<void> write_whole(const std::filesystem::path& target, std::string_view data, const FileMeta& meta) const;

  // Writes a file entry as it is read from the archive, for files too large to be held
  // in memory. A failure removes the file again.
  Result<void> write_streamed(struct archive* reader, archive_entry* entry, const std::filesystem::path& target,
                              const FileMeta& meta) const;

 private:
  // Writes all of `data` at `offset`. A regular file raises no SIGPIPE: plain writes, without
  // the signal juggling that util::write_all does for pipes and sockets.
  static Result<void> write_at(int fd, std::string_view data, off_t offset);

  static Result<void> finish(util::UniqueFd file, std::string_view data, const FileMeta& meta);

  static Result<void> copy_blocks(struct archive* reader, archive_entry* entry, int fd);

  std::optional<mode_t> umask_;
};

}  // namespace install::tar
