// Writing code archives: the walk of the app folder, and the ZIP written in the walk's order
// while a small pool of threads reads and deflates the files ahead of the writer.

#include "install/archive.h"

#include "install/archive_detail.h"
#include "install/zip_writer.h"
#include "util/bounded_queue.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/scope_guard.h"
#include "util/temp_file.h"
#include "util/text.h"
#include "util/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace install::archive {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDeflateThreads = 4;
// Files handed to the pool beyond the one being written.
constexpr std::size_t kAhead = 128;
// Content the pool holds at once; the file the writer waits for may exceed it alone.
constexpr std::uint64_t kBudgetBytes = 64 << 20;
constexpr std::size_t kReadChunk = 256 * 1024;

// One path to archive, in the order the walk found it.
struct Item {
  enum class Kind { kFile, kFolder, kLink };
  fs::path source;
  std::string name;
  Kind kind = Kind::kFile;
  std::string link;  // a link's text
};

using FolderId = std::pair<dev_t, ino_t>;

struct Folder {
  fs::path path;
  fs::path relative;            // below the source folder, "" for the source itself
  std::string name;             // entry name prefix, "" or ending in "/"
  std::vector<FolderId> chain;  // the folders walked to get here, this one included
  bool through_link = false;    // reached through a link: not the folder's own place
};

// A file name as an entry name component: valid UTF-8, "/" as the only separator.
std::string entry_component(std::string_view file_name) {
  std::string text = util::utf8_lossy(file_name);
  std::ranges::replace(text, '\\', '/');
  return text;
}

// A name that no entry name gives back: a "\" reads back as a separator and bytes that are not
// UTF-8 as U+FFFD, so its file would return under another name, merged with another, or not at
// all. Refused when the archive is made, before the release it saves is replaced, rather than
// found out by the rollback that needs it.
Result<void> check_name_kept(const fs::path& relative, std::string_view file_name) {
  if (file_name.find('\\') == std::string_view::npos && util::is_valid_utf8(file_name)) {
    return {};
  }
  return fail(InstallError::step("archive", fmt::format("nome de arquivo que o ZIP não guarda: {}",
                                                        util::utf8_lossy((relative / file_name).native()))));
}

bool inside(const fs::path& resolved, const fs::path& root) {
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// The text under which a link found at `folder`/`file_name` is archived: its own text, but
// in a folder reached through another link a relative text would lead elsewhere, so it is
// rewritten to lead from there to the same `resolved` target.
Result<std::string> link_text(const Folder& folder, const fs::path& file_name, const fs::path& root,
                              const fs::path& resolved) {
  std::error_code ec;
  fs::path text = fs::read_symlink(folder.path / file_name, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  if (folder.through_link && text.is_relative()) {
    return resolved.lexically_relative(root / folder.relative).native();
  }
  return std::move(text).native();
}

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

// Lists everything below `source` before anything is written. A link is followed when it
// resolves inside the app folder and does not lead back into a folder on its own way down;
// other links are kept as links, so that a restore puts them back. A link whose target is
// missing is kept as a file so that reading it reports the fault. Plain files are known by
// the folder listing alone: they cost no call of their own here.
Result<std::vector<Item>> collect(const fs::path& source) {
  std::error_code ec;
  const fs::path root = fs::canonical(source, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  struct stat root_stat {};
  if (::stat(source.c_str(), &root_stat) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  std::vector<Item> items;
  std::vector<Folder> stack{{source, {}, "", {{root_stat.st_dev, root_stat.st_ino}}, false}};
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    Dir dir(::opendir(folder.path.c_str()));
    if (!dir) {
      return fail(InstallError::io(util::last_error()));
    }
    for (;;) {
      errno = 0;
      const dirent* found = ::readdir(dir.get());
      if (found == nullptr) {
        if (errno != 0) {
          return fail(InstallError::io(util::last_error()));
        }
        break;
      }
      const std::string_view file_name = found->d_name;
      if (file_name == "." || file_name == "..") {
        continue;
      }
      TRY(check_name_kept(folder.relative, file_name));
      fs::path path = folder.path / file_name;
      std::string name = folder.name + entry_component(file_name);
      if (found->d_type == DT_REG) {
        items.push_back({std::move(path), std::move(name), Item::Kind::kFile, {}});
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        return fail(InstallError::io(util::last_error()));
      }
      const bool is_link = S_ISLNK(st.st_mode);
      fs::path resolved;
      if (is_link) {
        std::error_code broken;
        resolved = fs::canonical(path, broken);
        if (broken || ::stat(path.c_str(), &st) != 0) {
          items.push_back({std::move(path), std::move(name), Item::Kind::kFile, {}});
          continue;
        }
      }
      const FolderId id{st.st_dev, st.st_ino};
      const bool loops = S_ISDIR(st.st_mode) && std::ranges::find(folder.chain, id) != folder.chain.end();
      if (is_link && (loops || !inside(resolved, root))) {
        std::string text = TRY(link_text(folder, file_name, root, resolved));
        items.push_back({std::move(path), std::move(name), Item::Kind::kLink, std::move(text)});
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        std::vector<FolderId> chain = folder.chain;
        chain.push_back(id);
        stack.push_back(
            {path, folder.relative / file_name, name + "/", std::move(chain), folder.through_link || is_link});
        items.push_back({std::move(path), std::move(name), Item::Kind::kFolder, {}});
      } else if (S_ISREG(st.st_mode)) {
        items.push_back({std::move(path), std::move(name), Item::Kind::kFile, {}});
      }
    }
  }
  return items;
}

// Creates `folder` with mode 0700, or tightens an existing one to 0700.
Result<void> private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    return {};
  }
  if (errno != EEXIST || ::chmod(folder.c_str(), 0700) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  return {};
}

// The error of a file that changed while it was read: its copy may be torn, neither the old
// content nor the new, and a backup that cannot be restored as it was is no backup.
InstallError changed(const Item& item) {
  return InstallError::step("archive", fmt::format("o arquivo {} mudou enquanto era copiado", item.name));
}

bool same_content_stamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads up to `size` bytes into `out` from the current position; fewer only at the end.
Result<std::size_t> read_up_to(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(InstallError::io(util::last_error()));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Passes when `read` bytes were the whole file and the file is still as it was when it was
// opened: same size and modification time (bytes added while it was read show in the size).
Result<void> check_unchanged(int fd, const struct stat& before, std::uint64_t read, const Item& item) {
  if (read != static_cast<std::uint64_t>(before.st_size)) {
    return fail(changed(item));
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  if (!same_content_stamp(before, after)) {
    return fail(changed(item));
  }
  return {};
}

// A file made ready for the writer by the pool.
struct Prepared {
  mode_t perm = 0;
  std::uint64_t size = 0;
  std::optional<Deflated> deflated;  // absent for a file too large to hold: `file` is open
  util::UniqueFd file;
  struct stat opened {};
};

// Reads and deflates files ahead of the writer on a few threads. Files are handed out in
// the walk's order and taken back in that order; the content held at once stays within a
// budget, which the file the writer waits for may exceed alone, so the writer never waits
// on a file that waits for room. Where no thread can start, the writer prepares each file
// itself when it needs it.
class Pool {
 public:
  Pool(const std::vector<Item>& items, Deflater& own, std::uint64_t in_memory_max)
      : items_(items), own_(own), in_memory_max_(in_memory_max), slots_(kAhead) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    tasks_.cancel();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  void start(std::size_t count) {
    util::start_threads(threads_, count, [this]() noexcept { run(); });
  }

  // Hands out the files before `until`.
  void hand_out_until(std::size_t until) {
    if (threads_.empty()) {
      return;
    }
    until = std::min(until, items_.size());
    for (; handed_ < until; ++handed_) {
      if (items_[handed_].kind == Item::Kind::kFile) {
        tasks_.push(handed_);
      }
    }
  }

  // The file at `index`, prepared; waits for it.
  Result<Prepared> take(std::size_t index) {
    if (threads_.empty()) {
      return prepare(index, own_);
    }
    std::unique_lock lock(mutex_);
    next_ = index;
    if (waiting_for_room_ > 0) {
      room_.notify_all();
    }
    auto& slot = slots_[index % kAhead];
    ready_.wait(lock, [&] { return slot.has_value(); });
    Result<Prepared> out = std::move(*slot);
    slot.reset();
    return out;
  }

  // The writer is done with a file of `bytes` held in memory.
  void release(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    used_ -= std::min(used_, bytes);
    if (waiting_for_room_ > 0) {
      room_.notify_all();
    }
  }

 private:
  void run() {
    auto deflater = Deflater::create();
    while (auto index = tasks_.pop()) {
      Result<Prepared> prepared =
          deflater ? prepare(*index, *deflater) : Result<Prepared>(std::unexpected(deflater.error()));
      std::lock_guard lock(mutex_);
      slots_[*index % kAhead] = std::move(prepared);
      // Only the file the writer waits for wakes it.
      if (*index == next_) {
        ready_.notify_one();
      }
    }
  }

  // Waits until `bytes` more fit in the budget, or `index` is the file the writer wants.
  bool reserve(std::size_t index, std::uint64_t bytes) {
    if (threads_.empty()) {
      return true;
    }
    std::unique_lock lock(mutex_);
    ++waiting_for_room_;
    room_.wait(lock, [&] { return stopping_ || index == next_ || used_ + bytes <= kBudgetBytes; });
    --waiting_for_room_;
    used_ += bytes;
    return !stopping_;
  }

  Result<Prepared> prepare(std::size_t index, Deflater& deflater) {
    const Item& item = items_[index];
    Prepared out;
    out.file.reset(::open(item.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!out.file) {
      return fail(InstallError::io(util::last_error()));
    }
    if (::fstat(out.file.get(), &out.opened) != 0) {
      return fail(InstallError::io(util::last_error()));
    }
    out.perm = out.opened.st_mode & 0777;
    out.size = static_cast<std::uint64_t>(out.opened.st_size);
    // Larger files are not held in memory: the writer deflates them as it reads them.
    if (out.size > in_memory_max_) {
      return out;
    }
    if (!reserve(index, out.size)) {
      return fail(InstallError::cancelled());
    }
    std::string content;
    const std::size_t size = out.size;
    content.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    const std::size_t got = TRY(read_up_to(out.file.get(), content.data(), content.size()));
    TRY(check_unchanged(out.file.get(), out.opened, got, item));
    out.file.reset();
    out.deflated = deflater.whole(content);
    return out;
  }

  const std::vector<Item>& items_;
  Deflater& own_;
  const std::uint64_t in_memory_max_;
  util::BoundedQueue<std::size_t> tasks_{kAhead + 1};
  std::mutex mutex_;
  std::condition_variable ready_;  // a prepared file came in
  std::condition_variable room_;   // the budget or the writer's file changed
  std::size_t waiting_for_room_ = 0;
  // The files handed out and not yet taken, at their index modulo `kAhead`: never more than
  // `kAhead` of them, all different there.
  std::vector<std::optional<Result<Prepared>>> slots_;
  std::size_t handed_ = 0;
  std::size_t next_ = 0;
  std::uint64_t used_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Deflates a large file into the archive as it reads it.
Result<void> stream_file(ZipWriter& zip, Deflater& deflater, const Item& item, Prepared& prepared) {
  TRY(zip.begin_file(item.name, prepared.perm, prepared.size));
  deflater.begin();
  std::string chunk;
  chunk.resize_and_overwrite(kReadChunk, [](char*, std::size_t) { return kReadChunk; });
  std::string compressed;
  std::uint64_t total = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  for (;;) {
    const std::size_t got = TRY(read_up_to(prepared.file.get(), chunk.data(), chunk.size()));
    total += got;
    if (total > prepared.size) {
      return fail(changed(item));
    }
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), got);
    const bool last = got < chunk.size();
    compressed.clear();
    deflater.next(std::string_view(chunk.data(), got), last, compressed);
    TRY(zip.file_data(compressed));
    if (last) {
      break;
    }
  }
  TRY(check_unchanged(prepared.file.get(), prepared.opened, total, item));
  return zip.end_file(static_cast<std::uint32_t>(crc), total);
}

}  // namespace

Result<fs::path> archive_app(const layout::Suite& suite, std::string_view app, std::string_view version,
                             std::string_view stamp_text) {
  return detail::archive_app(suite, app, version, stamp_text, detail::Limits{});
}

Result<fs::path> detail::archive_app(const layout::Suite& suite, std::string_view app, std::string_view version,
                                     std::string_view stamp_text, const Limits& limits) {
  TRY(check_app_name(app));
  // Both end up in a file name.
  if (!layout::valid_version_folder(version)) {
    return fail(InstallError::step("archive", fmt::format("versão com nome de pasta inválido: {}", version)));
  }
  if (!layout::valid_version_folder(stamp_text)) {
    return fail(InstallError::step("archive", fmt::format("carimbo de tempo inválido: {}", stamp_text)));
  }
  const fs::path source = suite.app_dir(app);
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    return fail(InstallError::step("archive", fmt::format("{} não existe", source.string())));
  }
  const fs::path folder = suite.backups_dir() / app;
  TRY(private_folder(folder));
  fs::path target = folder / fmt::format("{}_{}_{}.zip", app, version, stamp_text);
  // Written under a name of its own, flushed and renamed whole into place: a partly written
  // archive under its name would count for pruning and push out good ones, whatever ends the
  // process. What a kill leaves under that name, the next archive of the app replaces.
  auto part = util::TempFile::create(folder / ".archive.part", 0600);
  if (!part) {
    return fail(InstallError::io(part.error()));
  }

  const std::vector<Item> items = TRY(collect(source));
  Deflater own = TRY(Deflater::create());
  ZipWriter zip(part->fd(), std::time(nullptr), limits.zip64_from);
  Pool pool(items, own, limits.in_memory_max);
  pool.start(std::min<std::size_t>(kDeflateThreads, std::max(1u, std::thread::hardware_concurrency())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    pool.hand_out_until(i + kAhead);
    const Item& item = items[i];
    switch (item.kind) {
      case Item::Kind::kFolder:
        TRY(zip.add_folder(item.name + "/", 0755));
        break;
      case Item::Kind::kLink:
        TRY(zip.add_link(item.name, item.link));
        break;
      case Item::Kind::kFile: {
        Prepared prepared = TRY(pool.take(i));
        if (prepared.deflated) {
          TRY(zip.add_file(item.name, prepared.perm, *prepared.deflated));
          pool.release(prepared.size);
        } else {
          TRY(stream_file(zip, own, item, prepared));
        }
        break;
      }
    }
  }
  TRY(zip.finish());
  if (auto kept = part->keep(target); !kept) {
    return fail(InstallError::io(kept.error()));
  }
  // The rename reaches the disk too.
  if (const util::UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir) {
    static_cast<void>(::fsync(dir.get()));
  }
  return target;
}

}  // namespace install::archive
