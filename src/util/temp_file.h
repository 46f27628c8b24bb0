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
  // never copied while it still has a name, so a disk with room for one copy (a small USB
  // stick) takes it. It is placed from its descriptor where the file system has hard links,
  // so that nothing put at the temporary name meanwhile can take its place; the temporary name
  // then goes while it still holds this file. Where there are no links (FAT and exFAT) it is
  // moved by name, by a rename that never replaces or, where even that is missing (through
  // FUSE), a look at `final_path` and a plain rename, so a writer that makes that name in the
  // instant between loses its file; what was moved is then checked to be this file, and
  // anything else that was at the temporary name is moved back there (or, with that name taken
  // again, aside under a fresh hidden name), never left under `final_path`.
  // When the file has no name any more, or someone put another entry at its temporary name,
  // the bytes are copied through the descriptor into a new hidden file (".NAME.xxxxxxxx", the
  // name shortened to fit) in the folder of `final_path`, which is then placed the same way. A
  // kill while it is copied leaves that hidden part behind: it is never under `final_path`, and
  // nothing can tell it from another writer's copy in progress, so no later run removes it.
  // What is at the temporary name is left alone. On failure the object still owns the file,
  // and `keep_new` may be tried again with another name. Errors: the system's;
  // FileError::kTempTakenOver when even the copy's name was taken over.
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
  // Gives the file the name `final_path` unless something has that name: linked from the
  // descriptor, else moved by name. Errors: the system's; EEXIST; FileError::kTempTakenOver
  // when the file has no name any more or its temporary name holds something else.
  Expected<void, std::error_code> place(const std::filesystem::path& final_path,
                                        const detail::FileSystemFeatures& features);
  // `place` where the descriptor cannot be linked: the temporary name is moved, then checked.
  Expected<void, std::error_code> move_by_name(const std::filesystem::path& final_path,
                                               const detail::FileSystemFeatures& features);
  // True when `path` names this object's file (its device and inode), never following a link.
  bool is_at(const std::filesystem::path& path) const;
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
