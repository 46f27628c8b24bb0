#pragma once

#include "util/fd.h"
#include "util/result.h"

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace util {

class TempFile;

namespace detail {
// Tests reach these through temp_file_detail.h.
struct FileSystemFeatures;
Expected<void, std::error_code> keep_new(TempFile& file, const std::filesystem::path& final_path,
                                         const FileSystemFeatures& features);
}  // namespace detail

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
  // appears under `final_path` whole or not at all, whenever the process is killed, and is
  // never copied while its temporary name still holds it, so a disk with room for one copy
  // (a small USB stick) takes it. It is moved by the first way the file system offers: a
  // rename that never replaces; a hard link from the descriptor, after which the temporary name
  // goes; where there is neither (FAT or exFAT through FUSE), a look at `final_path` and a
  // plain rename, so a writer that makes that name in the instant between loses its file.
  // When the temporary name no longer holds the file written through this object (someone
  // removed it, or put another file there), the bytes are copied through the descriptor into
  // a new file of a fresh name in the folder of `final_path`, which is then moved the same way
  // (a kill while it is copied leaves the part copied under that name); what is at the
  // temporary name is left alone. On failure the object still owns the file, and `keep_new`
  // may be tried again with another name. Errors: the system's.
  Expected<void, std::error_code> keep_new(const std::filesystem::path& final_path);

  // Removes the temporary name, while it still names this file, and hands over the open
  // descriptor: the file then has no name, and the system takes it back with the last close of
  // the descriptor, whatever ends the process. It stays readable through /proc/self/fd.
  UniqueFd unlink_and_release();

 private:
  friend Expected<void, std::error_code> detail::keep_new(TempFile& file, const std::filesystem::path& final_path,
                                                          const detail::FileSystemFeatures& features);

  TempFile(std::filesystem::path path, UniqueFd fd, dev_t device, ino_t inode);
  // Flushes and closes the file, then checks that the temporary name is still this file's.
  Expected<void, std::error_code> finish();
  // As `create_unique`, with `mode` before the umask: the file systems of copies may have no
  // modes to set.
  static Expected<TempFile, std::error_code> create_new_in(const std::filesystem::path& dir, std::string_view stem,
                                                           mode_t mode);
  // Moves the file from its temporary name to `final_path` unless something has that name.
  // Errors: the system's; EEXIST; ENOENT when the temporary name no longer holds this file.
  Expected<void, std::error_code> move_new(const std::filesystem::path& final_path,
                                           const detail::FileSystemFeatures& features);
  // A flushed copy of the file's bytes under a fresh name in the folder of `final_path`.
  Expected<TempFile, std::error_code> copy_beside(const std::filesystem::path& final_path) const;
  void discard() noexcept;

  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool owned_ = false;
};

}  // namespace util
