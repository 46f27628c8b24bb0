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

#include "install/safe_path.h"
#include "util/bounded_queue.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/text.h"
#include "util/threads.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace install::download {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStep = "extract";

struct ReadArchiveDeleter {
  void operator()(struct archive* a) const noexcept { archive_read_free(a); }
};
struct WriteArchiveDeleter {
  void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadArchiveDeleter>;
using WriteArchive = std::unique_ptr<struct archive, WriteArchiveDeleter>;

InstallError archive_io(struct archive* a) {
  const char* text = archive_error_string(a);
  return InstallError::io(text != nullptr ? text : "erro desconhecido do leitor de arquivos");
}

InstallError refused(std::string_view name) {
  return InstallError::step(kStep, fmt::format("entrada de tar recusada: {}", name));
}

// Hands the current entry's data blocks, in the archive's order, to `take(block, offset)`;
// stops at the first error, the reader's or `take`'s.
template <class Take>
Result<void> for_each_block(struct archive* reader, Take&& take) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      return {};
    }
    if (r < ARCHIVE_WARN) {
      return fail(archive_io(reader));
    }
    TRY(take(std::string_view(static_cast<const char*>(block), size), offset));
  }
}

// Inflates a gzip file on a thread of its own into a short queue of blocks that the tar
// reader consumes, so that decompression overlaps with writing the files. Memory stays
// bounded by the queue; the thread is stopped and joined by the destructor.
class GzipStream {
 public:
  explicit GzipStream(util::UniqueFd file) : file_(std::move(file)) {}
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() {
    blocks_.cancel();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Starts the inflating thread. Errors: `Io` when the system cannot start a thread.
  Result<void> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(InstallError::io(e.code()));
    }
    return {};
  }

  // The tar reader's read callback: the next block, 0 at the end, -1 on an error.
  static la_ssize_t read(struct archive* reader, void* self, const void** buffer) {
    auto* stream = static_cast<GzipStream*>(self);
    std::optional<std::string> block = stream->blocks_.pop();
    if (!block) {
      // The queue is closed only after the error was recorded.
      if (!stream->error_.empty()) {
        archive_set_error(reader, EIO, "%s", stream->error_.c_str());
        return -1;
      }
      return 0;
    }
    stream->current_ = std::move(*block);
    *buffer = stream->current_.data();
    return static_cast<la_ssize_t>(stream->current_.size());
  }

 private:
  static constexpr std::size_t kInChunk = 262144;
  static constexpr std::size_t kOutBlock = 1 << 20;
  static constexpr std::size_t kQueued = 4;

  // Records the outcome (empty on success) for the reader, who sees it once the queue is
  // drained: the queue's lock orders this write before the reader's look.
  void finish(std::string error) {
    error_ = std::move(error);
    blocks_.close();
  }

  // Reads more input into `in`, keeping what was not consumed yet. False at the end.
  bool refill(z_stream& z, std::string& in, std::string& error) {
    std::memmove(in.data(), z.next_in, z.avail_in);
    for (;;) {
      const ssize_t n = ::read(file_.get(), in.data() + z.avail_in, in.size() - z.avail_in);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        error = util::last_error().message();
        return false;
      }
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in += static_cast<uInt>(n);
      return n > 0;
    }
  }

  void run() noexcept {
    try {
      finish(inflate_all());
    } catch (const std::exception& e) {
      finish(e.what());
    }
  }

  // Inflates every gzip member of the file; returns the error text, empty on success.
  std::string inflate_all() {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      return "gzip: sem memória";
    }
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, &inflateEnd);
    std::string in(kInChunk, '\0');
    std::string error;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    bool more = refill(z, in, error);
    for (;;) {
      std::string out;
      // Every byte is written by inflate before it is read, so the block is not cleared.
      // The size asked for is returned, not the one passed in: GCC 12's library may pass
      // the grown capacity there.
      out.resize_and_overwrite(kOutBlock, [](char*, std::size_t) { return kOutBlock; });
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int r = Z_OK;
      while (z.avail_out > 0) {
        if (z.avail_in == 0 && more) {
          more = refill(z, in, error);
        }
        if (!error.empty()) {
          return error;
        }
        if (z.avail_in == 0 && !more) {
          break;
        }
        r = ::inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
          // Another member may follow; anything else after a member is not gzip data.
          if (z.avail_in < 2 && more) {
            more = refill(z, in, error);
          }
          if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) {
            break;
          }
          inflateReset(&z);
          r = Z_OK;
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
          return fmt::format("gzip: {}", z.msg != nullptr ? z.msg : "dados inválidos");
        }
      }
      out.resize(out.size() - z.avail_out);
      if (!out.empty() && !blocks_.push(std::move(out))) {
        return {};
      }
      if (r == Z_STREAM_END) {
        return {};
      }
      if (z.avail_in == 0 && !more) {
        return "gzip: o arquivo termina no meio dos dados";
      }
    }
  }

  util::UniqueFd file_;
  util::BoundedQueue<std::string> blocks_{kQueued};
  std::string current_;  // the block the tar reader is reading
  std::string error_;
  std::thread thread_;
};

// The process's file-creation mask, read without changing it (changing it would race with
// other threads); nothing when the kernel does not tell.
std::optional<mode_t> current_umask() {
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

// What a new file gets besides its bytes.
struct FileMeta {
  mode_t perm = 0644;
  timespec times[2]{};  // access and modification
};

FileMeta meta_of(archive_entry* entry) {
  FileMeta meta;
  meta.perm = archive_entry_perm(entry) & 0777;
  meta.times[0] = {archive_entry_atime_is_set(entry) ? archive_entry_atime(entry) : 0,
                   archive_entry_atime_is_set(entry) ? archive_entry_atime_nsec(entry) : UTIME_OMIT};
  meta.times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  return meta;
}

// Creates regular files afresh: anything standing at the place but a folder is replaced,
// never written through; missing parent folders are created.
class FileMaker {
 public:
  FileMaker() : umask_(current_umask()) {}

  // An open descriptor of the new, empty file, with exactly `perm` as its mode.
  Result<util::UniqueFd> create(const fs::path& target, mode_t perm) const {
    util::UniqueFd file;
    for (int attempt = 0; attempt < 3; ++attempt) {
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

  // Writes the whole content held in memory. A failure removes the file again.
  Result<void> write_whole(const fs::path& target, std::string_view data, const FileMeta& meta) const {
    util::UniqueFd file = TRY(create(target, meta.perm));
    auto written = finish(std::move(file), data, meta);
    if (!written) {
      ::unlink(target.c_str());
    }
    return written;
  }

  // Writes a file entry as it is read from the archive, for files too large to be held
  // in memory. A failure removes the file again.
  Result<void> write_streamed(struct archive* reader, archive_entry* entry, const fs::path& target,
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

 private:
  // Writes all of `data` at `offset`. A regular file raises no SIGPIPE: plain writes, without
  // the signal juggling that util::write_all does for pipes and sockets.
  static Result<void> write_at(int fd, std::string_view data, off_t offset) {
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

  static Result<void> finish(util::UniqueFd file, std::string_view data, const FileMeta& meta) {
    TRY(write_at(file.get(), data, 0));
    if (::futimens(file.get(), meta.times) != 0) {
      return fail(InstallError::io(util::last_error()));
    }
    // A delayed write error (a full disk on some file systems) shows up at close.
    if (::close(file.release()) != 0) {
      return fail(InstallError::io(util::last_error()));
    }
    return {};
  }

  static Result<void> copy_blocks(struct archive* reader, archive_entry* entry, int fd) {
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

  std::optional<mode_t> umask_;
};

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

// A file handed to the writers, and whether it was made.
struct Dispatched {
  std::size_t index = 0;  // the entry's place in the archive
  fs::path target;
  bool created = false;  // set by the writer; read once the writers are idle
};

struct File {
  Dispatched* record = nullptr;
  std::string data;
  FileMeta meta;
};

// Files handed to one writer at once, in archive order: fewer hand-overs between threads.
struct Job {
  std::vector<File> files;
  std::size_t bytes = 0;
};

// The writer threads and what they were given since they were last idle.
class Writers {
 public:
  explicit Writers(const FileMaker& maker) : maker_(maker) {}
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  ~Writers() {
    queue_.cancel();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  // Starts up to `count` threads; with none, the caller writes the files itself.
  void start(std::size_t count) {
    util::start_threads(threads_, count, [this]() noexcept { run(); });
  }

  bool running() const { return !threads_.empty(); }

  // Hands a file over. Blocks while the queue is full.
  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      ++submitted_;
    }
    if (!queue_.push(std::move(job))) {
      finished_one();
    }
  }

  // True once a writer failed: the caller stops handing out work.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits until every file handed over is written or given up.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return done_ == submitted_; });
  }

  struct Failure {
    std::size_t index;
    InstallError error;
  };

  // The failure with the smallest entry index; read when idle.
  std::optional<Failure> first_failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void run() {
    while (auto job = queue_.pop()) {
      for (File& file : job->files) {
        Dispatched& record = *file.record;
        // Entries after a failed one are not written: the result is the earlier failure.
        if (record.index >= first_failed_.load(std::memory_order_acquire)) {
          break;
        }
        auto written = maker_.write_whole(record.target, file.data, file.meta);
        if (!written) {
          fail_at(record.index, std::move(written.error()));
          break;
        }
        record.created = true;
      }
      job.reset();
      finished_one();
    }
  }

  void fail_at(std::size_t index, InstallError error) {
    std::lock_guard lock(mutex_);
    if (!failure_ || index < failure_->index) {
      failure_ = Failure{index, std::move(error)};
      first_failed_.store(index, std::memory_order_release);
    }
    failed_.store(true, std::memory_order_release);
  }

  void finished_one() {
    std::lock_guard lock(mutex_);
    if (++done_ == submitted_) {
      idle_.notify_all();
    }
  }

  static constexpr std::size_t kQueued = 32;

  const FileMaker& maker_;
  util::BoundedQueue<Job> queue_{kQueued};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t submitted_ = 0;
  std::size_t done_ = 0;
  std::optional<Failure> failure_;
  std::atomic<std::size_t> first_failed_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// Relative paths are compared as their native text.
using PathSet = std::unordered_set<std::string>;

// Calls `each` with the text of every proper prefix of `relative` ("a", "a/b" for "a/b/c").
template <class Each>
void for_each_parent(const std::string& relative, Each&& each) {
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    each(std::string_view(relative).substr(0, slash));
  }
}

// Files in the writers' hands since they were last idle, and what the reading thread made
// meanwhile, so that a failure can take back what came after it.
class Window {
 public:
  // Whether handling an entry at `relative` must wait for the writers first.
  bool conflicts(const std::string& relative, bool is_folder, const std::string* link_target) const {
    if (files_.empty()) {
      return false;
    }
    if (files_.contains(relative) || (!is_folder && folders_.contains(relative))) {
      return true;
    }
    if (link_target != nullptr && files_.contains(*link_target)) {
      return true;
    }
    bool clash = false;
    for_each_parent(relative, [&](std::string_view parent) { clash = clash || files_.contains(std::string(parent)); });
    return clash;
  }

  Dispatched& add_file(std::size_t index, const std::string& relative, fs::path target) {
    files_.insert(relative);
    for_each_parent(relative, [&](std::string_view parent) { folders_.emplace(parent); });
    return dispatched_.emplace_back(Dispatched{index, std::move(target), false});
  }

  // Something the reading thread made itself at entry `index`.
  void add_made(std::size_t index, fs::path path, bool folder) {
    if (!files_.empty()) {
      made_.push_back({index, std::move(path), folder});
    }
  }

  bool full() const { return dispatched_.size() >= kLimit; }

  // Removes what entries after `index` made, newest first. Called with the writers idle.
  void take_back_after(std::size_t index) {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (it->index > index) {
        if (it->folder) {
          ::rmdir(it->path.c_str());
        } else {
          ::unlink(it->path.c_str());
        }
      }
    }
    for (const Dispatched& record : dispatched_) {
      if (record.index > index && record.created) {
        ::unlink(record.target.c_str());
      }
    }
  }

  // The writers are idle and nothing failed: start afresh.
  void clear() {
    files_.clear();
    folders_.clear();
    dispatched_.clear();
    made_.clear();
  }

 private:
  struct Made {
    std::size_t index;
    fs::path path;
    bool folder;
  };

  // Bounds the bookkeeping; the writers are waited for when it is reached.
  static constexpr std::size_t kLimit = 4096;

  PathSet files_;
  PathSet folders_;
  std::deque<Dispatched> dispatched_;  // a deque: records stay where they are while it grows
  std::vector<Made> made_;
};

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
