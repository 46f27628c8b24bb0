/*
 * Writes a ZIP archive to a file descriptor, with Deflate from zlib and ZIP64 fields where 32 bits
 * do not suffice. Each entry goes out through put as a local header and its data, while its
 * central record gathers in memory until finish writes them all, followed by the end records.
 * Content compressed whole goes to add_file; content compressed in pieces goes through begin_file,
 * file_data and end_file, which then fills in the header. These three must run in that order with
 * no other entry between them, and finish comes last.
 */
#include "install/zip_writer.h"

#include "util/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace install::archive {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kZip64Tag = 0x0001;
constexpr std::uint16_t kTimestampTag = 0x5455;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kVersion = 20;       // 2.0: Deflate, folders
constexpr std::uint16_t kVersionZip64 = 45;  // 4.5: ZIP64
constexpr std::uint16_t kMadeOnUnix = 3 << 8;
constexpr std::uint16_t kUtf8Names = 1 << 11;
// A 32-bit field holding this value sends readers to the ZIP64 data, so a real value equal to it
// must go there too; kMax16 does the same for the entry counts.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kMax16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kBufferBytes = 1 << 20;

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void le32(std::string& out, std::uint32_t v) {
  le16(out, static_cast<std::uint16_t>(v & 0xffff));
  le16(out, static_cast<std::uint16_t>(v >> 16));
}

void le64(std::string& out, std::uint64_t v) {
  le32(out, static_cast<std::uint32_t>(v & kMax32));
  le32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

bool ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// Writes all of `bytes` to a regular file (no SIGPIPE to guard against).
Result<void> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(InstallError::io(util::last_error()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> pwrite_fully(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(InstallError::io(util::last_error()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

void Deflater::End::operator()(z_stream* z) const noexcept {
  deflateEnd(z);
  delete z;
}

Result<Deflater> Deflater::create() {
  // deflateEnd on a stream that never started is harmless, so the owner comes first.
  Stream z(new z_stream{});
  // Negative window bits give raw Deflate without zlib's own header and checksum, as ZIP carries
  // its CRC in the entry.
  if (deflateInit2(z.get(), 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(InstallError::io("sem memória para o escritor de ZIP"));
  }
  return Deflater(std::move(z));
}

// Resets the one shared stream, so it must not be called between begin and the last next. The
// content must fit zlib's 32-bit avail_in; anything longer has to go through next in pieces.
Deflated Deflater::whole(std::string_view content) {
  Deflated out;
  out.size = content.size();
  out.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
  deflateReset(z_.get());
  const uLong bound = deflateBound(z_.get(), static_cast<uLong>(content.size()));
  // Every byte is written by deflate before it is read: the buffer is not cleared first.
  // The size asked for is returned, not the one passed in: GCC 12's library may pass the
  // grown capacity there.
  out.data.resize_and_overwrite(bound, [bound](char*, std::size_t) { return bound; });
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z_->avail_in = static_cast<uInt>(content.size());
  z_->next_out = reinterpret_cast<Bytef*>(out.data.data());
  z_->avail_out = static_cast<uInt>(out.data.size());
  // With the room deflateBound gives, one call compresses everything.
  deflate(z_.get(), Z_FINISH);
  out.data.resize(out.data.size() - z_->avail_out);
  return out;
}

void Deflater::begin() { deflateReset(z_.get()); }

// Appends to out what deflate yields for this piece. Without last, zlib may hold output back until
// a later call; the last piece, which may be empty, brings out the rest.
void Deflater::next(std::string_view piece, bool last, std::string& out) {
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z_->avail_in = static_cast<uInt>(piece.size());
  const int flush = last ? Z_FINISH : Z_NO_FLUSH;
  for (;;) {
    const std::size_t before = out.size();
    // The bound is for this piece alone, not for output held back from earlier ones, so the loop
    // may need another round.
    const std::size_t room = deflateBound(z_.get(), static_cast<uLong>(z_->avail_in)) + 64;
    const std::size_t grown = before + room;
    out.resize_and_overwrite(grown, [grown](char*, std::size_t) { return grown; });
    z_->next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z_->avail_out = static_cast<uInt>(room);
    const int r = deflate(z_.get(), flush);
    out.resize(out.size() - z_->avail_out);
    if (z_->avail_in == 0 && (!last || r == Z_STREAM_END)) {
      return;
    }
  }
}

ZipWriter::ZipWriter(int fd, std::time_t mtime, std::uint64_t zip64_from) : fd_(fd), zip64_from_(zip64_from) {
  std::tm local{};
  ::localtime_r(&mtime, &local);
  if (local.tm_year < 80) {  // DOS dates start in 1980
    local = std::tm{};
    local.tm_year = 80;
    local.tm_mday = 1;
  }
  // For 13:45:31 this gives 26624 + 1440 + 15 = 28079; seconds are halved to fit five bits. The
  // date 9 March 2024 becomes 22528 + 96 + 9 = 22633.
  dos_time_ = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  dos_date_ = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  unix_time_ = static_cast<std::uint32_t>(mtime);
  buffer_.reserve(kBufferBytes + 65536);
}

Result<void> ZipWriter::add_folder(std::string_view name, mode_t perm) {
  // Taken before local_header, since put advances offset_ and the central record must point at the
  // header's first byte.
  const std::uint64_t offset = offset_;
  const Header header{name, kStored, static_cast<std::uint32_t>(S_IFDIR | perm), 0, 0, 0, false};
  TRY(local_header(header));
  central_record(header, offset);
  return {};
}

Result<void> ZipWriter::add_link(std::string_view name, std::string_view target) {
  const std::uint64_t offset = offset_;
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(target.data()), target.size()));
  // A symbolic link is stored as an entry whose data is the target path; the S_IFLNK mode in the
  // central record marks it as a link.
  const Header header{name,          kStored, static_cast<std::uint32_t>(S_IFLNK | 0777), crc, target.size(),
                      target.size(), false};
  TRY(local_header(header));
  TRY(put(target));
  central_record(header, offset);
  return {};
}

Result<void> ZipWriter::add_file(std::string_view name, mode_t perm, const Deflated& file) {
  const std::uint64_t offset = offset_;
  const Header header{name,
                      kDeflated,
                      static_cast<std::uint32_t>(S_IFREG | perm),
                      file.crc,
                      file.data.size(),
                      file.size,
                      file.size >= kMax32 || file.data.size() >= kMax32};
  TRY(local_header(header));
  TRY(put(file.data));
  central_record(header, offset);
  return {};
}

Result<void> ZipWriter::begin_file(std::string_view name, mode_t perm, std::uint64_t expected_size) {
  // The header holds only a view of its name, so it is given this copy, which lasts until end_file
  // needs it.
  streamed_name_ = name;
  // ZIP64 must be chosen now, from the expected size, because its 20 bytes cannot be slipped in
  // once data follows the header.
  streamed_ = Header{
      streamed_name_, kDeflated, static_cast<std::uint32_t>(S_IFREG | perm), 0, 0, 0, expected_size >= zip64_from_};
  streamed_offset_ = offset_;
  return local_header(streamed_);
}

Result<void> ZipWriter::file_data(std::string_view compressed) {
  streamed_.compressed += compressed.size();
  return put(compressed);
}

Result<void> ZipWriter::end_file(std::uint32_t crc, std::uint64_t size) {
  streamed_.crc = crc;
  streamed_.size = size;
  if (!streamed_.zip64 && (size >= kMax32 || streamed_.compressed >= kMax32)) {
    return fail(InstallError::io("o arquivo cresceu além de 4 GiB enquanto era copiado"));
  }
  // The header went out with zeros: its CRC and sizes are written back in place.
  TRY(flush());
  // The flush has to come first: were the header still in the buffer, a later write would put its
  // zeros over these values.
  std::string crc_and_sizes;
  le32(crc_and_sizes, crc);
  if (!streamed_.zip64) {
    le32(crc_and_sizes, static_cast<std::uint32_t>(streamed_.compressed));
    le32(crc_and_sizes, static_cast<std::uint32_t>(size));
    // Before the CRC come signature 4, version 2, flags 2, method 2, time 2 and date 2, 14 bytes
    // in all. For a header at 1000 with a 5-byte name, the CRC goes to 1014 and the 64-bit sizes,
    // if present, to 1039.
    TRY(pwrite_fully(fd_, crc_and_sizes, streamed_offset_ + 14));
  } else {
    TRY(pwrite_fully(fd_, crc_and_sizes, streamed_offset_ + 14));
    std::string sizes;
    le64(sizes, size);
    le64(sizes, streamed_.compressed);
    // The ZIP64 field comes first in the extra field, after its tag and length.
    TRY(pwrite_fully(fd_, sizes, streamed_offset_ + 30 + streamed_name_.size() + 4));
  }
  central_record(streamed_, streamed_offset_);
  return {};
}

Result<void> ZipWriter::finish() {
  const std::uint64_t central_offset = offset_;
  const std::uint64_t central_size = central_.size();
  TRY(put(central_));
  std::string end;
  // One value at its limit is enough to bring in the ZIP64 records. With 70000 entries the old
  // count fields hold 65535 and the true count stands in the ZIP64 record.
  if (entries_ >= kMax16 || central_offset >= kMax32 || central_size >= kMax32) {
    const std::uint64_t zip64_end_offset = offset_;
    le32(end, kZip64EndSignature);
    le64(end, 44);  // the size of the rest of this record
    le16(end, kMadeOnUnix | kVersionZip64);
    le16(end, kVersionZip64);
    le32(end, 0);  // this disk
    le32(end, 0);  // the disk where the central directory starts
    le64(end, entries_);
    le64(end, entries_);
    le64(end, central_size);
    le64(end, central_offset);
    le32(end, kZip64LocatorSignature);
    le32(end, 0);
    le64(end, zip64_end_offset);
    le32(end, 1);  // disks in all
  }
  le32(end, kEndSignature);
  le16(end, 0);
  le16(end, 0);
  le16(end, entries_ >= kMax16 ? kMax16 : static_cast<std::uint16_t>(entries_));
  le16(end, entries_ >= kMax16 ? kMax16 : static_cast<std::uint16_t>(entries_));
  le32(end, clamp32(central_size));
  le32(end, clamp32(central_offset));
  le16(end, 0);  // no comment
  TRY(put(end));
  return flush();
}

// Local and central headers hold these fields in the same order. The name must be at most 65535
// bytes, the limit of its length field, and UTF-8 when it is not ASCII.
void ZipWriter::shared_fields(std::string& out, const Header& header) const {
  le16(out, ascii(header.name) ? 0 : kUtf8Names);
  le16(out, header.method);
  le16(out, dos_time_);
  le16(out, dos_date_);
  le32(out, header.crc);
  le32(out, header.zip64 ? kMax32 : static_cast<std::uint32_t>(header.compressed));
  le32(out, header.zip64 ? kMax32 : static_cast<std::uint32_t>(header.size));
  le16(out, static_cast<std::uint16_t>(header.name.size()));
}

void ZipWriter::timestamp_field(std::string& out) const {
  le16(out, kTimestampTag);
  le16(out, 5);
  out.push_back(1);  // the modification time is present
  le32(out, unix_time_);
}

Result<void> ZipWriter::local_header(const Header& header) {
  std::string out;
  out.reserve(30 + header.name.size() + 29);
  le32(out, kLocalSignature);
  le16(out, header.zip64 ? kVersionZip64 : kVersion);
  shared_fields(out, header);
  // Length of the extra field: 9 for the timestamp (tag 2, length 2, flag 1, time 4) and 20 more
  // for ZIP64 (tag 2, length 2, two sizes of 8).
  le16(out, static_cast<std::uint16_t>((header.zip64 ? 20 : 0) + 9));
  out += header.name;
  if (header.zip64) {
    le16(out, kZip64Tag);
    le16(out, 16);
    le64(out, header.size);
    le64(out, header.compressed);
  }
  timestamp_field(out);
  return put(out);
}

void ZipWriter::central_record(const Header& header, std::uint64_t offset) {
  const bool offset64 = offset >= kMax32;
  const bool needs64 = header.zip64 || offset64;
  std::string zip64;
  // Only values whose 32-bit fields hold kMax32 belong here, in this order. A small file at 5 GiB
  // gets just the offset, so its extra field is 4 + 8 + 9 = 21 bytes.
  if (header.zip64) {
    le64(zip64, header.size);
    le64(zip64, header.compressed);
  }
  if (offset64) {
    le64(zip64, offset);
  }
  std::string& out = central_;
  le32(out, kCentralSignature);
  le16(out, kMadeOnUnix | (needs64 ? kVersionZip64 : kVersion));
  le16(out, needs64 ? kVersionZip64 : kVersion);
  shared_fields(out, header);
  le16(out, static_cast<std::uint16_t>((zip64.empty() ? 0 : 4 + zip64.size()) + 9));
  le16(out, 0);  // no comment
  le16(out, 0);  // disk
  le16(out, 0);  // internal attributes
  // The upper 16 bits of the external attributes hold the Unix mode, which readers take as such
  // because of kMadeOnUnix.
  le32(out, header.mode << 16);
  le32(out, offset64 ? kMax32 : static_cast<std::uint32_t>(offset));
  out += header.name;
  if (!zip64.empty()) {
    le16(out, kZip64Tag);
    le16(out, static_cast<std::uint16_t>(zip64.size()));
    out += zip64;
  }
  timestamp_field(out);
  ++entries_;
}

Result<void> ZipWriter::put(std::string_view bytes) {
  // Counts bytes still in the buffer too. After a failed write it is ahead of the file, so the
  // archive cannot be continued.
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBufferBytes) {
    buffer_ += bytes;
    return {};
  }
  // The buffer goes first to keep the order. With 900 KiB held, a 200 KiB piece passes the 1 MiB
  // limit: the 900 are written and the piece starts the next buffer.
  TRY(write_fully(fd_, buffer_));
  buffer_.clear();
  if (bytes.size() >= kBufferBytes) {
    return write_fully(fd_, bytes);
  }
  buffer_ += bytes;
  return {};
}

Result<void> ZipWriter::flush() {
  TRY(write_fully(fd_, buffer_));
  buffer_.clear();
  return {};
}

}  // namespace install::archive
