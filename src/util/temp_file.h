#pragma once

#include "util/fd.h"
#include "util/result.h"

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace util {

// A file written in full under a temporary name, then put in place under its final name by
// one rename, so that readers of the final name see the old content or the new, never a part
// of it, whatever happens meanwhile (a failed write, a full disk, the process killed).
//
// The object is the temporary file's one owner: it creates the file afresh, with its final
// mode from the first byte (files with secrets pass 0600), and removes it when it is destroyed
// without having been kept, so no failure path leaves it behind. Only a process killed between
// `create` and `keep` leaves it; the next `create` of that name replaces it.
//
// A writer that finds its temporary name taken over by another writer of the same file (it
// removed the old temporary to make its own) fails rather than putting the other's
// unfinished file in place, and never removes a file it did not create.
//
// Move-only; blocks on the disk; any thread, one thread per object at a time.
class [[nodiscard]] TempFile {
 public:
  // Creates `path` for writing, close-on-exec, with `mode` (before the umask). Whatever had
  // that name before (a temporary left by a killed process, a symbolic link) is removed, never
  // followed; then the file is made with O_CREAT | O_EXCL | O_NOFOLLOW, so it is always a new
  // file of this owner. Errors: the system's.
  static Expected<TempFile, std::error_code> create(std::filesystem::path path, mode_t mode = 0666);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the temporary file unless it was kept.
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Appends all of `bytes`, retrying short writes. Errors: the system's (ENOSPC, EFBIG, ...).
  Expected<void, std::error_code> write(std::string_view bytes);

  // Flushes the content to the disk, closes the file and renames it over `final_path` (a
  // symbolic link there is replaced, not followed). On success the object owns nothing more.
  // On failure the final name is unchanged and the temporary file is removed by the
  // destructor. Errors: the system's; EEXIST when another writer took the temporary name.
  Expected<void, std::error_code> keep(const std::filesystem::path& final_path);

  // As `keep`, but the file takes `final_path` only when nothing has that name yet (EEXIST
  // otherwise, and the existing file is untouched): the file is linked there, then its
  // temporary name is removed.
  Expected<void, std::error_code> keep_new(const std::filesystem::path& final_path);

 private:
  TempFile(std::filesystem::path path, UniqueFd fd, dev_t device, ino_t inode);
  // Flushes and closes the file, then checks that the temporary name is still this file's.
  Expected<void, std::error_code> finish();
  // True when `path_` still names the file this object created.
  bool still_ours() const;
  void discard() noexcept;

  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool owned_ = false;
};

}  // namespace util
