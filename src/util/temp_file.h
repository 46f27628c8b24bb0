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
// `create` and `keep` leaves it; the next `create` of that name replaces it (users of
// `create_new` and `create_unique` clear such leftovers themselves).
//
// A writer that finds its temporary name taken over by another writer of the same file (it
// removed the old temporary to make its own) fails rather than putting the other's
// unfinished file in place, and never removes a file it did not create.
//
// Move-only; blocks on the disk; any thread, one thread per object at a time.
class [[nodiscard]] TempFile {
 public:
  // Creates `path` for reading and writing, close-on-exec, with `mode` (before the umask).
  // Whatever had that name before (a temporary left by a killed process, a symbolic link) is
  // removed, never followed; then the file is made as `create_new` makes it, so it is always a
  // new file of this owner. Errors: the system's.
  static Expected<TempFile, std::error_code> create(std::filesystem::path path, mode_t mode = 0666);

  // As `create`, but what has that name stays as it is: fails with EEXIST when anything (a
  // file, a folder, a symbolic link, even a dangling one) is there. The file is made with
  // O_CREAT | O_EXCL | O_NOFOLLOW. Errors: the system's.
  static Expected<TempFile, std::error_code> create_new(std::filesystem::path path, mode_t mode = 0666);

  // Creates a file of a name no one else has in `dir`: `stem` followed by eight random hex
  // digits, made as `create_new` makes it, with a new name while one is taken. The file carries
  // exactly `mode`, whatever the umask. Errors: the system's; EEXIST when every name tried was
  // taken.
  static Expected<TempFile, std::error_code> create_unique(const std::filesystem::path& dir, std::string_view stem,
                                                           mode_t mode);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the temporary file unless it was kept.
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // True when the temporary name still names the file this object created (its device and
  // inode), not removed or replaced by someone else meanwhile.
  bool still_ours() const;

  // Appends all of `bytes`, retrying short writes. Errors: the system's (ENOSPC, EFBIG, ...).
  Expected<void, std::error_code> write(std::string_view bytes);

  // Flushes the content to the disk, closes the file and renames it over `final_path` (a
  // symbolic link there is replaced, not followed). On success the object owns nothing more.
  // On failure the final name is unchanged and the temporary file is removed by the
  // destructor. Errors: the system's; EEXIST when another writer took the temporary name.
  Expected<void, std::error_code> keep(const std::filesystem::path& final_path);

  // Flushes the content to the disk and gives the file the name `final_path` when nothing has
  // that name yet (EEXIST otherwise, and what is there is untouched, never followed). The file
  // placed is the one written through this object, whatever happened to its temporary name
  // meanwhile: it is linked through its descriptor (/proc/self/fd), or, where no link can be
  // made (a file system without hard links, a temporary name someone removed), `final_path` is
  // created as `create_new` does and the bytes are copied into it through the descriptor.
  // Then the temporary name goes, while it still names this file. On failure the object still
  // owns the file, and `keep_new` may be tried again with another name. Errors: the system's.
  Expected<void, std::error_code> keep_new(const std::filesystem::path& final_path);

  // Removes the temporary name, while it still names this file, and hands over the open
  // descriptor: the file then has no name, and the system takes it back with the last close of
  // the descriptor, whatever ends the process. It stays readable through /proc/self/fd.
  UniqueFd unlink_and_release();

 private:
  TempFile(std::filesystem::path path, UniqueFd fd, dev_t device, ino_t inode);
  // Flushes and closes the file, then checks that the temporary name is still this file's.
  Expected<void, std::error_code> finish();
  // Puts the open file at `final_path` unless something is there: a link, else a copy.
  Expected<void, std::error_code> place_new(const std::filesystem::path& final_path) const;
  Expected<void, std::error_code> copy_new(const std::filesystem::path& final_path) const;
  void discard() noexcept;

  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool owned_ = false;
};

}  // namespace util
