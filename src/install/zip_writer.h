#pragma once

// The ZIP format as the code archives are written: entries in the order given, files
// compressed with raw Deflate, folders and symbolic links stored, every entry made on Unix
// with its mode in the external attributes and one modification time (DOS fields and the
// extended-timestamp extra field). The ZIP64 extension is used where a size, an offset or
// the number of entries needs it. Internal to the archive module.

#include "install/error.h"

#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace install::archive {

// A file's content compressed with raw Deflate, with what its entry records.
struct Deflated {
  std::string data;        // the compressed bytes
  std::uint32_t crc = 0;   // CRC-32 of the content
  std::uint64_t size = 0;  // the content's length
};

// Compresses contents with raw Deflate at level 6, one after the other, reusing one
// compressor (its window and tables are set up once, not per file). Not thread-safe: one
// per thread.
class Deflater {
 public:
  // Errors: `Io` when zlib cannot set up (no memory).
  static Result<Deflater> create();

  // The whole of `content`, compressed.
  Deflated whole(std::string_view content);

  // Streaming, for contents too large to hold: `begin`, then `next` per piece (the last one
  // with `last`), each appending the compressed bytes to `out`.
  void begin();
  void next(std::string_view piece, bool last, std::string& out);

 private:
  struct End {
    void operator()(z_stream* z) const noexcept;
  };
  // On the heap: zlib's state points back at its stream, which therefore never moves.
  using Stream = std::unique_ptr<z_stream, End>;
  explicit Deflater(Stream z) : z_(std::move(z)) {}
  Stream z_;
};

// Writes a ZIP archive to `fd` through a buffer. Every error is a write error of the file:
// `Io` with the system's text (a full disk reads "No space left on device"); after one,
// the writer must not be used any more.
class ZipWriter {
 public:
  // `mtime`: the time recorded for every entry; `zip64_from`: the expected size from which
  // a streamed file gets ZIP64 sizes.
  ZipWriter(int fd, std::time_t mtime, std::uint64_t zip64_from);

  // A folder entry, `name` ending in "/".
  Result<void> add_folder(std::string_view name, mode_t perm);
  // A symbolic link whose text is `target`.
  Result<void> add_link(std::string_view name, std::string_view target);
  // A file compressed beforehand.
  Result<void> add_file(std::string_view name, mode_t perm, const Deflated& file);

  // A file written piece by piece: `begin_file` with the expected size (which decides
  // whether it needs ZIP64), `file_data` with compressed bytes, then `end_file` with the
  // CRC-32 and the real sizes, which are written back into the entry's header.
  Result<void> begin_file(std::string_view name, mode_t perm, std::uint64_t expected_size);
  Result<void> file_data(std::string_view compressed);
  Result<void> end_file(std::uint32_t crc, std::uint64_t size);

  // Writes the central directory and the end records and flushes everything.
  Result<void> finish();

 private:
  struct Header {
    std::string_view name;
    std::uint16_t method = 0;
    std::uint32_t mode = 0;  // the full Unix mode, type included
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    bool zip64 = false;  // sizes in a ZIP64 extra field
  };

  Result<void> local_header(const Header& header);
  void central_record(const Header& header, std::uint64_t offset);
  // What the local header and the central record share: the fields from the flags to the
  // name's length, and the extra field with the modification time that ends both.
  void shared_fields(std::string& out, const Header& header) const;
  void timestamp_field(std::string& out) const;
  Result<void> put(std::string_view bytes);
  Result<void> flush();

  int fd_;
  std::uint64_t zip64_from_;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  std::uint32_t unix_time_ = 0;
  std::uint64_t offset_ = 0;  // bytes of the archive so far, buffered ones included
  std::uint64_t entries_ = 0;
  std::string buffer_;
  std::string central_;
  // The entry being streamed.
  Header streamed_;
  std::string streamed_name_;
  std::uint64_t streamed_offset_ = 0;
};

}  // namespace install::archive
