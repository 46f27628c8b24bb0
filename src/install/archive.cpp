#include "install/archive.h"

#include "install/safe_path.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <utility>

namespace install::archive {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 262144;

struct WriteArchiveDeleter {
  void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using WriteArchive = std::unique_ptr<struct archive, WriteArchiveDeleter>;
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// The archive's file as the ZIP writer's output. A failed write keeps the system's error,
// so that a full disk reads as such rather than as the writer's "Write error".
struct Sink {
  int fd = -1;
  std::error_code error;

  static la_ssize_t write(struct archive* a, void* self, const void* buffer, size_t length) {
    auto* sink = static_cast<Sink*>(self);
    if (auto written = util::write_all(sink->fd, std::string_view(static_cast<const char*>(buffer), length));
        !written) {
      sink->error = written.error();
      archive_set_error(a, sink->error.value(), "%s", sink->error.message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }
};

// Removes a file on every way out unless `keep` was called.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (!kept_) {
      ::unlink(path_.c_str());
    }
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Errors that the ZIP writer reports itself.
InstallError zip_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return InstallError::step("archive", text != nullptr ? text : "erro desconhecido do escritor de ZIP");
}

InstallError refused(std::string_view name) {
  return InstallError::step("restore", fmt::format("entrada de ZIP recusada: {}", name));
}

// Where the symbolic links of a ZIP may point. A downloaded package keeps its links inside
// the destination; the launcher's own backups put back any link the app folder held.
enum class Links { kInside, kAnywhere };

Result<void> unzip(const fs::path& archive, const fs::path& destination, Links links);

void remove_all_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// One path to archive, in the order the walk found it.
struct Item {
  fs::path source;
  std::string name;
  bool folder = false;
  mode_t perm = 0;
  std::optional<std::string> link;  // kept as a symbolic link with this text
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
std::string entry_component(const fs::path& file_name) {
  std::string text = util::utf8_lossy(file_name.native());
  std::ranges::replace(text, '\\', '/');
  return text;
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

// Lists everything below `source` before anything is written. A link is followed when it
// resolves inside the app folder and does not lead back into a folder on its own way down;
// other links are kept as links, so that a restore puts them back. A link whose target is
// missing is kept as a file so that reading it reports the fault.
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
    fs::directory_iterator it(folder.path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = it->path();
      const fs::path file_name = path.filename();
      const std::string name = folder.name + entry_component(file_name);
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
          items.push_back({path, name, false, 0644, std::nullopt});
          continue;
        }
      }
      const FolderId id{st.st_dev, st.st_ino};
      const bool loops = S_ISDIR(st.st_mode) && std::ranges::find(folder.chain, id) != folder.chain.end();
      if (is_link && (loops || !inside(resolved, root))) {
        items.push_back({path, name, false, 0777, TRY(link_text(folder, file_name, root, resolved))});
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        items.push_back({path, name, true, 0755, std::nullopt});
        std::vector<FolderId> chain = folder.chain;
        chain.push_back(id);
        stack.push_back(
            {path, folder.relative / file_name, name + "/", std::move(chain), folder.through_link || is_link});
      } else if (S_ISREG(st.st_mode)) {
        items.push_back({path, name, false, static_cast<mode_t>(st.st_mode & 0777), std::nullopt});
      }
    }
    if (ec) {
      return fail(InstallError::io(ec));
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

Result<void> write_file_entry(struct archive* writer, archive_entry* entry, const Item& item) {
  util::UniqueFd file{::open(item.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!file) {
    return fail(InstallError::io(util::last_error()));
  }
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, item.perm);
  archive_entry_set_size(entry, before.st_size);
  if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
    return fail(zip_error(writer));
  }
  auto buffer = std::make_unique<char[]>(kReadChunk);
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(InstallError::io(util::last_error()));
    }
    if (n == 0) {
      break;
    }
    total += n;
    // More bytes than the entry announced would be cut off by the writer.
    if (total > before.st_size) {
      return fail(changed(item));
    }
    if (archive_write_data(writer, buffer.get(), static_cast<size_t>(n)) != n) {
      return fail(zip_error(writer));
    }
  }
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  if (total != before.st_size || !same_content_stamp(before, after)) {
    return fail(changed(item));
  }
  return {};
}

}  // namespace

std::string stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return std::string(text, n);
}

Result<fs::path> archive_app(const layout::Suite& suite, std::string_view app, std::string_view version,
                             std::string_view stamp_text) {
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
  const fs::path target = folder / fmt::format("{}_{}_{}.zip", app, version, stamp_text);
  util::UniqueFd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!out) {
    return fail(InstallError::io(util::last_error()));
  }
  // A partly written archive would count for pruning and push out good ones.
  RemoveUnlessKept partial(target);
  // An older file of the same name keeps its mode through O_TRUNC; no byte is written yet.
  if (::fchmod(out.get(), 0600) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  Sink sink{out.get(), {}};
  auto writer_error = [&](struct archive* a) { return sink.error ? InstallError::io(sink.error) : zip_error(a); };

  const std::vector<Item> items = TRY(collect(source));

  WriteArchive writer(archive_write_new());
  Entry entry(archive_entry_new());
  if (!writer || !entry) {
    return fail(InstallError::io("sem memória para o escritor de ZIP"));
  }
  if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
      archive_write_set_options(writer.get(), "zip:compression=deflate,zip:compression-level=6") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(writer.get(), 65536) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(writer.get(), &sink, nullptr, &Sink::write, nullptr, nullptr) != ARCHIVE_OK) {
    return fail(writer_error(writer.get()));
  }
  const std::time_t written_at = std::time(nullptr);
  for (const Item& item : items) {
    archive_entry_clear(entry.get());
    archive_entry_set_mtime(entry.get(), written_at, 0);
    if (item.folder) {
      archive_entry_set_pathname_utf8(entry.get(), (item.name + "/").c_str());
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), item.perm);
      archive_entry_set_size(entry.get(), 0);
      if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) {
        return fail(writer_error(writer.get()));
      }
      continue;
    }
    archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
    if (item.link) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_perm(entry.get(), 0777);
      archive_entry_copy_symlink(entry.get(), item.link->c_str());
      if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) {
        return fail(writer_error(writer.get()));
      }
      continue;
    }
    if (auto written = write_file_entry(writer.get(), entry.get(), item); !written) {
      return std::unexpected(sink.error ? InstallError::io(sink.error) : written.error());
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail(writer_error(writer.get()));
  }
  if (::close(out.release()) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  partial.keep();
  return target;
}

Result<std::vector<fs::path>> prune_archives(const layout::Suite& suite, std::string_view app,
                                             const fs::path& just_written) {
  TRY(check_app_name(app));
  const fs::path folder = suite.backups_dir() / app;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::vector<fs::path>{};
  }
  std::vector<fs::path> archives;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".zip") {
      archives.push_back(it->path());
    }
  }
  if (ec) {
    return fail(InstallError::io(ec));
  }
  std::ranges::sort(archives);

  std::vector<fs::path> removed;
  while (archives.size() > 3) {
    const auto victim = std::ranges::find_if(
        archives, [&](const fs::path& path) { return path.filename() != just_written.filename(); });
    if (victim == archives.end()) {
      break;
    }
    if (!fs::remove(*victim, ec) && ec) {
      return fail(InstallError::io(ec));
    }
    removed.push_back(*victim);
    archives.erase(victim);
  }
  return removed;
}

Result<void> restore_app(const layout::Suite& suite, std::string_view app, const fs::path& archive) {
  TRY(check_app_name(app));
  const fs::path target = suite.app_dir(app);
  const fs::path staging = suite.apps_dir() / fmt::format("{}.restaurando", app);
  const fs::path replaced = suite.apps_dir() / fmt::format("{}.substituido", app);
  std::error_code ec;
  for (const fs::path& leftover : {staging, replaced}) {
    fs::remove_all(leftover, ec);
    if (ec) {
      return fail(InstallError::io(ec));
    }
  }
  fs::create_directories(staging, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  if (auto extracted = unzip(archive, staging, Links::kAnywhere); !extracted) {
    remove_all_quietly(staging);
    return extracted;
  }
  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (had_target) {
    fs::rename(target, replaced, ec);
    if (ec) {
      remove_all_quietly(staging);
      return fail(InstallError::io(ec));
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    const InstallError error = InstallError::io(ec);
    if (had_target) {
      fs::rename(replaced, target, ec);
    }
    remove_all_quietly(staging);
    return fail(error);
  }
  // The app is back; the old folder goes, and a leftover is removed by the next restore.
  remove_all_quietly(replaced);
  return {};
}

namespace {

struct ZipDeleter {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
struct ZstdDeleter {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
using Zip = std::unique_ptr<zip_t, ZipDeleter>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileDeleter>;
using Zstd = std::unique_ptr<ZSTD_DCtx, ZstdDeleter>;

// The method number of Zstandard in ZIP, which this libzip cannot decompress itself.
constexpr std::uint16_t kZstdMethod = 93;

InstallError reader_error(zip_t* z) { return InstallError::step("archive", zip_strerror(z)); }

// Copies the entry's plain content into `fd`.
Result<void> copy_plain(zip_t* z, zip_uint64_t index, int fd) {
  ZipFile file(zip_fopen_index(z, index, 0));
  if (!file) {
    return fail(reader_error(z));
  }
  auto buffer = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.get(), kReadChunk);
    if (n < 0) {
      return fail(InstallError::io(zip_file_strerror(file.get())));
    }
    if (n == 0) {
      return {};
    }
    if (auto written = util::write_all(fd, std::string_view(buffer.get(), static_cast<size_t>(n))); !written) {
      return fail(InstallError::io(written.error()));
    }
  }
}

// Decompresses a Zstandard entry from its raw bytes into `fd`, checking size and CRC-32 as
// the library does for the methods it knows.
Result<void> copy_zstd(zip_t* z, zip_uint64_t index, const zip_stat_t& stat, int fd) {
  ZipFile file(zip_fopen_index(z, index, ZIP_FL_COMPRESSED));
  if (!file) {
    return fail(reader_error(z));
  }
  Zstd zstd(ZSTD_createDCtx());
  if (!zstd) {
    return fail(InstallError::io("sem memória para o Zstandard"));
  }
  auto in_buffer = std::make_unique<char[]>(kReadChunk);
  std::vector<char> out_buffer(ZSTD_DStreamOutSize());
  uLong crc = crc32(0, nullptr, 0);
  zip_uint64_t total = 0;
  size_t last = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), in_buffer.get(), kReadChunk);
    if (n < 0) {
      return fail(InstallError::io(zip_file_strerror(file.get())));
    }
    if (n == 0) {
      break;
    }
    ZSTD_inBuffer input{in_buffer.get(), static_cast<size_t>(n), 0};
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out_buffer.data(), out_buffer.size(), 0};
      last = ZSTD_decompressStream(zstd.get(), &output, &input);
      if (ZSTD_isError(last)) {
        return fail(InstallError::io(fmt::format("Zstandard: {}", ZSTD_getErrorName(last))));
      }
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out_buffer.data()), static_cast<uInt>(output.pos));
      total += output.pos;
      if (auto written = util::write_all(fd, std::string_view(out_buffer.data(), output.pos)); !written) {
        return fail(InstallError::io(written.error()));
      }
    }
  }
  if (last != 0 || total != stat.size || crc != stat.crc) {
    return fail(InstallError::io("Zstandard: conteúdo incompleto ou corrompido"));
  }
  return {};
}

// Makes room for a new file or link at `target`: anything there but a folder is removed,
// so nothing is ever written through an older link or hard link.
Result<void> clear_place(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return {};
  }
  if (::unlink(target.c_str()) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  return {};
}

// The Unix mode the entry records, when it was made on a Unix system.
std::optional<mode_t> unix_mode(zip_t* z, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) != 0 || system != ZIP_OPSYS_UNIX) {
    return std::nullopt;
  }
  return static_cast<mode_t>(attributes >> 16);
}

Result<void> unzip(const fs::path& archive, const fs::path& destination, Links links) {
  util::UniqueFd in{::open(archive.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) {
    return fail(InstallError::io(util::last_error()));
  }
  int code = 0;
  Zip zip(zip_fdopen(in.get(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(InstallError::step("archive", text));
  }
  static_cast<void>(in.release());  // libzip owns the descriptor now

  safe_path::NoLinkOnTheWay guard(destination);
  std::error_code ec;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      return fail(reader_error(zip.get()));
    }
    const std::string_view name = stat.name;
    const auto relative = safe_path::relative_target(name);
    if (!relative || relative->empty() || !guard.parents_clear(*relative)) {
      return fail(refused(name));
    }
    const fs::path target = destination / *relative;
    if (name.ends_with('/')) {
      if (guard.is_link(*relative)) {
        return fail(refused(name));
      }
      fs::create_directories(target, ec);
      if (ec) {
        return fail(InstallError::io(ec));
      }
      continue;
    }
    const std::optional<mode_t> mode = unix_mode(zip.get(), index);
    const bool is_link = mode && S_ISLNK(*mode);
    std::string link;
    if (is_link) {
      ZipFile file(zip_fopen_index(zip.get(), index, 0));
      if (!file) {
        return fail(reader_error(zip.get()));
      }
      if (stat.size >= PATH_MAX) {
        return fail(refused(name));
      }
      link.resize(stat.size);
      if (zip_fread(file.get(), link.data(), link.size()) != static_cast<zip_int64_t>(link.size())) {
        return fail(InstallError::io(zip_file_strerror(file.get())));
      }
      if (link.empty() || link.find('\0') != std::string::npos ||
          (links == Links::kInside && !safe_path::link_stays_inside(*relative, link))) {
        return fail(refused(name));
      }
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return fail(InstallError::io(ec));
    }
    if (auto cleared = clear_place(target); !cleared) {
      return cleared;
    }
    guard.forget(*relative);
    if (is_link) {
      if (::symlink(link.c_str(), target.c_str()) != 0) {
        return fail(InstallError::io(util::last_error()));
      }
      continue;
    }
    mode_t perm = mode ? (*mode & 0777) : 0666;
    if (*relative == ".env") {
      perm &= 0600;
    }
    util::UniqueFd file{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm)};
    if (!file) {
      return fail(InstallError::io(util::last_error()));
    }
    auto copied = stat.comp_method == kZstdMethod ? copy_zstd(zip.get(), index, stat, file.get())
                                                  : copy_plain(zip.get(), index, file.get());
    if (!copied) {
      return copied;
    }
    if (::close(file.release()) != 0) {
      return fail(InstallError::io(util::last_error()));
    }
  }
  return {};
}

}  // namespace

Result<void> extract_zip(const fs::path& archive, const fs::path& destination) {
  return unzip(archive, destination, Links::kInside);
}

}  // namespace install::archive
