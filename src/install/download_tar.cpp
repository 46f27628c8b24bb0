// Unpacking of tar.gz release and runtime packages.
//
// One thread inflates, this thread reads the tar stream and checks every entry, and a few
// writer threads create the small files, each with one open (exclusive, never through a
// link, with its mode), one write, the times and a close. Everything that depends on order
// stays in order: an entry that touches a path with a file still being written (the same
// path, a folder over it, a file used as a folder, a hard link to it) first waits for the
// writers to finish. When a writer fails, the result is the error of the first failing
// entry in archive order, and what entries after it had already written is removed again,
// so the folder holds what a one-by-one extraction would have left.

#include "install/download.h"

#include "install/file_maker.h"
#include "install/gzip_stream.h"
#include "install/libarchive_io.h"
#include "install/safe_path.h"
#include "install/tar_writers.h"
#include "util/fd.h"
#include "util/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace install::download {

namespace {

namespace fs = std::filesystem;

using tar::archive_io;
using tar::Dispatched;
using tar::File;
using tar::FileMaker;
using tar::FileMeta;
using tar::for_each_block;
using tar::GzipStream;
using tar::Job;
using tar::meta_of;
using tar::Window;
using tar::Writers;

constexpr const char* kStep = "extract";

struct ReadArchiveDeleter {
  void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};
struct WriteArchiveDeleter {
  void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadArchiveDeleter>;
using WriteArchive = std::unique_ptr<struct archive, WriteArchiveDeleter>;

InstallError refused(std::string_view name) {
  return InstallError::step(kStep, fmt::format("entrada de tar recusada: {}", name));
}

// Reads a file entry's whole content (holes of a sparse entry as zeros).
Result<std::string> read_whole(struct archive* reader, archive_entry* entry) {
  std::string content(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
  TRY(for_each_block(reader, [&](std::string_view block, la_int64_t offset) -> Result<void> {
    if (offset < 0 || static_cast<std::size_t>(offset) + block.size() > content.size()) {
      return fail(InstallError::io("entrada de tar com dados além do seu tamanho"));
    }
    std::memcpy(content.data() + offset, block.data(), block.size());
    return {};
  }));
  return content;
}

constexpr std::size_t kWriterThreads = 4;
// Files go to the writers in batches of this many, or fewer when they hold this much.
constexpr std::size_t kBatchFiles = 16;
constexpr std::size_t kBatchBytes = 256 * 1024;
// Larger files are written by the reading thread as they are read, not held in memory.
constexpr la_int64_t kInMemoryLimit = 1 << 20;

// One tar.gz extraction, run by `extract_tar_gz`.
class Extraction {
 public:
  Extraction(struct archive* reader, struct archive* writer, fs::path destination)
      : reader_(reader), writer_(writer), destination_(std::move(destination)), guard_(destination_), writers_(maker_) {
    writers_.start(kWriterThreads);
  }

  Result<void> run() {
    std::size_t index = 0;
    for (;; ++index) {
      if (writers_.failed()) {
        return settle(std::nullopt, index);
      }
      struct archive_entry* entry = nullptr;
      const int r = archive_read_next_header(reader_, &entry);
      if (r == ARCHIVE_EOF) {
        break;
      }
      if (r < ARCHIVE_WARN) {
        return settle(archive_io(reader_), index);
      }
      if (auto handled = handle(entry, index); !handled) {
        return settle(std::move(handled.error()), index);
      }
    }
    TRY(settle(std::nullopt, index));
    // Folder times and modes are set last, once nothing more is written into them.
    if (archive_write_close(writer_) < ARCHIVE_WARN) {
      return fail(archive_io(writer_));
    }
    return {};
  }

 private:
  // Waits for the writers. The result is the error of the first failing entry: a writer's
  // when it failed at an entry before `index`, else `error` (at `index`); what entries
  // after that one made is removed.
  Result<void> settle(std::optional<InstallError> error, std::size_t index) {
    hand_over();
    writers_.wait_idle();
    if (auto failure = writers_.first_failure(); failure && failure->index < index) {
      window_.take_back_after(failure->index);
      return fail(std::move(failure->error));
    }
    if (error) {
      window_.take_back_after(index);
      return fail(std::move(*error));
    }
    window_.clear();
    return {};
  }

  // Waits for the writers when the entry at `relative` depends on their files.
  Result<void> wait_if(bool needed, std::size_t index) {
    if (needed) {
      TRY(settle(std::nullopt, index));
    }
    return {};
  }

  Result<void> handle(archive_entry* entry, std::size_t index) {
    const char* stored = archive_entry_pathname(entry);
    if (stored == nullptr) {
      return fail(archive_io(reader_));
    }
    const std::string name = stored;
    const auto relative_path = safe_path::relative_target(name);
    if (!relative_path) {
      return fail(refused(name));
    }
    if (relative_path->empty()) {
      return {};
    }
    const std::string& relative = relative_path->native();
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    std::optional<fs::path> link_target;
    if (hardlink != nullptr) {
      link_target = safe_path::relative_target(hardlink);
      if (!link_target || link_target->empty()) {
        return fail(refused(name));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      // FIFOs, devices and sockets: a release is made of folders, files and links.
      return fail(refused(name));
    }
    const bool is_folder = hardlink == nullptr && type == AE_IFDIR;
    TRY(wait_if(window_.conflicts(relative, is_folder, link_target ? &link_target->native() : nullptr), index));

    if (!guard_.parents_clear(*relative_path)) {
      return fail(refused(name));
    }
    if (is_folder && guard_.is_link(*relative_path)) {
      return fail(refused(name));
    }
    if (link_target) {
      // Only a regular file may gain a second name: a hard link to a symbolic link would be
      // a copy of that link at another depth, where its text may lead out.
      if (!guard_.parents_clear(*link_target) || !guard_.is_regular_file(*link_target)) {
        return fail(refused(name));
      }
      archive_entry_copy_hardlink(entry, (destination_ / *link_target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !safe_path::link_stays_inside(*relative_path, target)) {
        return fail(refused(name));
      }
    }

    const fs::path target = destination_ / *relative_path;
    if (type == AE_IFREG && hardlink == nullptr) {
      TRY(write_file(entry, index, relative, target));
      guard_.forget(*relative_path);
      return {};
    }
    TRY(write_other(entry, index, target, is_folder));
    if (!is_folder) {
      guard_.forget(*relative_path);
    }
    return {};
  }

  // A plain file: small ones go to the writers, large ones are written here as they are read.
  Result<void> write_file(archive_entry* entry, std::size_t index, const std::string& relative,
                          const fs::path& target) {
    const FileMeta meta = meta_of(entry);
    if (archive_entry_size(entry) > kInMemoryLimit || !writers_.running()) {
      if (archive_entry_size(entry) > kInMemoryLimit) {
        TRY(maker_.write_streamed(reader_, entry, target, meta));
      } else {
        const std::string data = TRY(read_whole(reader_, entry));
        TRY(maker_.write_whole(target, data, meta));
      }
      window_.add_made(index, target, false);
      return {};
    }
    std::string data = TRY(read_whole(reader_, entry));
    if (window_.full()) {
      TRY(settle(std::nullopt, index));
    }
    Dispatched& record = window_.add_file(index, relative, target);
    batch_.bytes += data.size();
    batch_.files.push_back(File{&record, std::move(data), meta});
    if (batch_.files.size() >= kBatchFiles || batch_.bytes >= kBatchBytes) {
      hand_over();
    }
    return {};
  }

  // Gives the files gathered so far to the writers.
  void hand_over() {
    if (!batch_.files.empty()) {
      writers_.submit(std::exchange(batch_, Job{}));
    }
  }

  // Folders, symbolic links and hard links, through the archive library's disk writer.
  Result<void> write_other(archive_entry* entry, std::size_t index, const fs::path& target, bool is_folder) {
    struct stat before {};
    const bool existed = ::lstat(target.c_str(), &before) == 0;
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_copy_pathname(entry, target.c_str());
    if (archive_write_header(writer_, entry) < ARCHIVE_WARN) {
      return fail(archive_io(writer_));
    }
    if (archive_entry_size(entry) > 0) {
      TRY(for_each_block(reader_, [&](std::string_view block, la_int64_t offset) -> Result<void> {
        if (archive_write_data_block(writer_, block.data(), block.size(), offset) < ARCHIVE_WARN) {
          return fail(archive_io(writer_));
        }
        return {};
      }));
    }
    if (archive_write_finish_entry(writer_) < ARCHIVE_WARN) {
      return fail(archive_io(writer_));
    }
    if (!(is_folder && existed)) {
      window_.add_made(index, target, is_folder);
    }
    return {};
  }

  struct archive* reader_;
  struct archive* writer_;
  fs::path destination_;
  safe_path::NoLinkOnTheWay guard_;
  FileMaker maker_;
  Window window_;
  Job batch_;
  Writers writers_;
};

}  // namespace

Result<void> extract_tar_gz(const fs::path& archive, const fs::path& destination) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) {
    fs::remove_all(destination, ec);
    if (ec) {
      return fail(InstallError::io(ec));
    }
  }
  fs::create_directories(destination, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }

  util::UniqueFd file{::open(archive.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!file) {
    return fail(InstallError::io(util::last_error()));
  }
  // Declared before the reader, which reads from it until the reader is freed.
  GzipStream gzip(std::move(file));
  TRY(gzip.start());
  ReadArchive reader(archive_read_new());
  WriteArchive writer(archive_write_disk_new());
  if (!reader || !writer) {
    return fail(InstallError::io("sem memória para o leitor de arquivos"));
  }
  archive_read_support_format_tar(reader.get());
  // Ownership, extended attributes, ACLs and file flags stay the process's own.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM);
  if (archive_read_open(reader.get(), &gzip, nullptr, &GzipStream::read, nullptr) != ARCHIVE_OK) {
    return fail(archive_io(reader.get()));
  }
  Extraction extraction(reader.get(), writer.get(), destination);
  return extraction.run();
}

}  // namespace install::download
