/*
 * Unpacks ZIP archives entry by entry, swaps an unpacked app folder into place, and thins out an
 * app's older archives. Restoring and plain extraction share `unzip`, which differs for them only
 * in how far a symbolic link may point. For an entry it checks the name first, then clears the
 * place, then creates a folder, link or file, so a refused name touches nothing on disk. File
 * content goes through libzip, or through the Zstandard decoder here. `unzip` cleans up nothing
 * after a failure; `restore_app` does so by discarding its staging folder.
 */
#include "install/archive.h"

#include "install/safe_path.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/text.h"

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

InstallError refused(std::string_view name) {
  return InstallError::step("restore", fmt::format("entrada de ZIP recusada: {}", name));
}

// Where the symbolic links of a ZIP may point. A downloaded package keeps its links inside
// the destination; the launcher's own backups put back any link the app folder held.
enum class Links { kInside, kAnywhere };

Result<void> unzip(const fs::path& archive, const fs::path& destination, Links links);

// For clean-up where the outcome is already decided: a failure here must not replace the error, or
// the success, that the caller reports.
void remove_all_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

std::string stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  // The text takes 20 characters and its terminator, as in "1970-01-01T00-00-00Z" for the epoch.
  // Hyphens stand in the time too, since the stamp becomes part of a file name.
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return std::string(text, n);
}

Result<std::vector<fs::path>> prune_archives(const layout::Suite& suite, std::string_view app,
                                             const fs::path& just_written) {
  // Comes before the name is joined to a path, because the folder below is one that files get
  // deleted from.
  TRY(check_app_name(app));
  const fs::path folder = suite.backups_dir() / app;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::vector<fs::path>{};
  }
  std::vector<fs::path> archives;
  fs::directory_iterator it(folder, ec);
  // A failed listing also ends the loop, so `ec` is looked at afterwards: deleting on the strength
  // of a partial list could remove the wrong archives.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".zip") {
      archives.push_back(it->path());
    }
  }
  if (ec) {
    return fail(InstallError::io(ec));
  }
  // Directory order is unspecified; sorting makes the choice of what to remove repeatable.
  std::ranges::sort(archives);

  std::vector<fs::path> removed;
  // With a, b, c, d, e on disk and a just written, b goes, then c, and a, d, e stay.
  while (archives.size() > 3) {
    // Only file names are compared, so `just_written` is recognised even when its folder is
    // spelled differently.
    const auto victim = std::ranges::find_if(
        archives, [&](const fs::path& path) { return path.filename() != just_written.filename(); });
    if (victim == archives.end()) {
      break;
    }
    // `remove` returns false without an error when the file has already gone; that counts as
    // removed.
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
  // Both folders are siblings of the target, which lets plain renames move whole trees without
  // copying.
  const fs::path staging = suite.apps_dir() / fmt::format("{}.restaurando", app);
  const fs::path replaced = suite.apps_dir() / fmt::format("{}.substituido", app);
  std::error_code ec;
  // What an interrupted restore left must go first: old files in staging would mix with the
  // unpacked ones, and a rename onto a folder with content fails.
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
  // `symlink_status` does not follow links, so a dangling link at the target still counts as
  // something to move aside.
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
    // Taken before the rename back, which overwrites `ec`; the caller gets the reason the new
    // folder could not be moved in.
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
  // `zip_discard` closes the archive without writing changes, and cannot fail as `zip_close` can.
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
    // A negative count is an error and zero is the end; libzip also reports a CRC mismatch through
    // this call.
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
    // One chunk of input can expand to many times its size, so the output buffer is filled and
    // written repeatedly until the chunk is used up.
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
  // The decoder returns 0 once a frame is complete and flushed, so another value at the end of
  // input means a truncated frame. The bytes are already in the file by now; a mismatch fails the
  // entry but does not erase them.
  if (last != 0 || total != stat.size || crc != stat.crc) {
    return fail(InstallError::io("Zstandard: conteúdo incompleto ou corrompido"));
  }
  return {};
}

// Makes room for a new file or link at `target`: anything there but a folder is removed,
// so nothing is ever written through an older link or hard link.
Result<void> clear_place(const fs::path& target) {
  struct stat st {};
  // `lstat` judges a link itself, not its target. A folder is left standing, and the exclusive
  // open or `symlink` that follows then fails on it.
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
  // The upper 16 bits hold a Unix mode only when the entry names Unix as its system.
  if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) != 0 || system != ZIP_OPSYS_UNIX) {
    return std::nullopt;
  }
  // For example 0x81A40000 gives 0x81A4, which is 0100644: a regular file with permissions 0644.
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
    // Copied into a string because `zip_error_fini` frees the text.
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(InstallError::step("archive", text));
  }
  // On failure above `in` still closes the descriptor; after success a second close could hit an
  // unrelated file.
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
      // `create_directories` accepts a link that leads to a folder, so later entries would land
      // wherever it points.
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
      // Checked before the resize, so a size claimed by the archive cannot cause a huge
      // allocation.
      if (stat.size >= PATH_MAX) {
        return fail(refused(name));
      }
      link.resize(stat.size);
      if (zip_fread(file.get(), link.data(), link.size()) != static_cast<zip_int64_t>(link.size())) {
        return fail(InstallError::io(zip_file_strerror(file.get())));
      }
      // `symlink` stops at the first NUL, so a text holding one would create a different link from
      // the one checked here.
      if (link.empty() || link.find('\0') != std::string::npos ||
          (links == Links::kInside && !safe_path::link_stays_inside(*relative, link))) {
        return fail(refused(name));
      }
    }
    // An archive need not list its folders: "a/b.txt" alone has to create "a".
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
    // Without a Unix mode the file gets the usual 0666, which the umask narrows at `open`.
    mode_t perm = mode ? (*mode & 0777) : 0666;
    // The whole relative path is compared, so only a top-level `.env` is narrowed: 0644 becomes
    // 0600, while 0400 stays 0400.
    if (*relative == ".env") {
      perm &= 0600;
    }
    // `O_EXCL` makes the open fail if something stands at the target again, rather than write into
    // it.
    util::UniqueFd file{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm)};
    if (!file) {
      return fail(InstallError::io(util::last_error()));
    }
    auto copied = stat.comp_method == kZstdMethod ? copy_zstd(zip.get(), index, stat, file.get())
                                                  : copy_plain(zip.get(), index, file.get());
    if (!copied) {
      return copied;
    }
    // Closed by hand because some file systems report a failed write only at close, and the
    // destructor has no way to return it; `release` prevents a second close.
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
