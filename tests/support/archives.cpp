/*
 * Builds tar and ZIP archives for tests in two ways. Tar entries go through a libarchive handle
 * that is opened, given a header and any data for each entry, then closed, with failures turned
 * into exceptions. ZIP archives are assembled in memory: each entry adds a local record to the
 * output and a matching record to a separate directory string, which is appended after the last
 * entry. A tmpfs of limited size can also be mounted for an object's lifetime.
 */
#include "support/archives.h"

#include "util/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mount.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <stdexcept>

namespace testing_support {

namespace {

struct WriteArchiveDeleter {
  void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

// Warnings pass: libarchive's codes fall from ARCHIVE_OK through ARCHIVE_WARN to ARCHIVE_FAILED
// and ARCHIVE_FATAL, so only results below ARCHIVE_WARN throw.
void check(struct archive* a, int r) {
  if (r < ARCHIVE_WARN) {
    throw std::runtime_error(archive_error_string(a) != nullptr ? archive_error_string(a) : "libarchive failed");
  }
}

void le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Writes the low half first, whatever the machine's byte order: 0x04034b50 becomes the bytes 50 4b
// 03 04.
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

}  // namespace

void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  std::unique_ptr<struct archive, WriteArchiveDeleter> a(archive_write_new());
  check(a.get(), archive_write_set_format_pax_restricted(a.get()));
  check(a.get(), archive_write_add_filter_gzip(a.get()));
  check(a.get(), archive_write_open_filename(a.get(), path.c_str()));
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.type) {
      case TarEntry::Type::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The header goes out before the content, so the size must be known by then.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::kFolder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Type::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_copy_symlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Type::kHardlink:
        // The link target, not the file type, makes this a hard link; no content follows its
        // header.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_copy_hardlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Type::kFifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      case TarEntry::Type::kCharDevice:
      case TarEntry::Type::kBlockDevice:
        archive_entry_set_filetype(entry.get(), e.type == TarEntry::Type::kCharDevice ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdev(entry.get(), e.device);
        break;
    }
    check(a.get(), archive_write_header(a.get(), entry.get()));
    if (e.type == TarEntry::Type::kFile && !e.data.empty()) {
      if (archive_write_data(a.get(), e.data.data(), e.data.size()) < 0) {
        // A negative count means failure; passing ARCHIVE_FATAL makes check() throw with the
        // handle's own message.
        check(a.get(), ARCHIVE_FATAL);
      }
    }
  }
  // Closing flushes what is still buffered, so late write errors surface here; the deleter ignores
  // the result of its call.
  check(a.get(), archive_write_close(a.get()));
}

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    std::string stored = e.data;
    if (e.method == ZipEntry::Method::kZstd) {
      // Makes room for zstd's worst case; the string is cut to the real length after compression.
      stored.resize(ZSTD_compressBound(e.data.size()));
      const size_t n = ZSTD_compress(stored.data(), stored.size(), e.data.data(), e.data.size(), 3);
      if (ZSTD_isError(n)) {
        throw std::runtime_error(ZSTD_getErrorName(n));
      }
      stored.resize(n);
    }
    // The checksum covers the original content, also when the stored bytes are compressed.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Taken before the local header is added, because the directory must point at its signature.
    // After a first entry named "a.txt" with 3 stored bytes, the second offset is 30 + 5 + 3 = 38.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t version = e.method == ZipEntry::Method::kZstd ? 63 : 20;
    // Packed MS-DOS fields for 14:00:00 on 1 January 2024: the year counts from 1980, so the date
    // is 44 * 512 + 32 + 1 = 22561.
    const std::uint32_t dos_time = (14u << 11), dos_date = ((2024u - 1980u) << 9) | (1u << 5) | 1u;

    le32(out, 0x04034b50);
    le16(out, version);
    le16(out, 0x0800);  // names are UTF-8
    le16(out, static_cast<std::uint16_t>(e.method));
    le16(out, dos_time);
    le16(out, dos_date);
    le32(out, crc);
    le32(out, static_cast<std::uint32_t>(stored.size()));
    le32(out, static_cast<std::uint32_t>(e.data.size()));
    le16(out, static_cast<std::uint32_t>(e.name.size()));
    le16(out, 0);
    out += e.name;
    out += stored;

    le32(central, 0x02014b50);
    le16(central, (e.unix_mode ? 3u << 8 : 0u) | version);  // made by Unix or MS-DOS
    le16(central, version);
    le16(central, 0x0800);
    le16(central, static_cast<std::uint16_t>(e.method));
    le16(central, dos_time);
    le16(central, dos_date);
    le32(central, crc);
    le32(central, static_cast<std::uint32_t>(stored.size()));
    le32(central, static_cast<std::uint32_t>(e.data.size()));
    le16(central, static_cast<std::uint32_t>(e.name.size()));
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    const bool folder = !e.name.empty() && e.name.back() == '/';
    // The Unix mode sits in the upper 16 bits, so 0100644 gives 0x81a40000. The low bits hold
    // MS-DOS attributes: 0x10 for a folder, 0x20 for a plain file without a mode.
    le32(central, e.unix_mode ? (*e.unix_mode << 16) | (folder ? 0x10 : 0) : (folder ? 0x10u : 0x20u));
    le32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<std::uint32_t>(entries.size()));
  le16(out, static_cast<std::uint32_t>(entries.size()));
  le32(out, static_cast<std::uint32_t>(central.size()));
  le32(out, central_offset);
  le16(out, 0);
  return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  if (!util::write_file(path, zip_bytes(entries))) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

SmallDisk::SmallDisk(std::filesystem::path where, std::string_view size) : where_(std::move(where)) {
  std::filesystem::create_directories(where_);
  const std::string options = "size=" + std::string(size) + ",mode=0755";
  // A refused mount does not throw; it leaves mounted_ false, and the destructor then unmounts
  // nothing.
  mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted_) {
    ::umount2(where_.c_str(), MNT_DETACH);
  }
}

}  // namespace testing_support
