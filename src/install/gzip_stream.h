#pragma once

// The gzip side of the tar.gz extraction: a thread that inflates the file ahead of the tar
// reader. Internal to install::download::extract_tar_gz.

#include "install/error.h"
#include "util/bounded_queue.h"
#include "util/fd.h"

#include <archive.h>
#include <zlib.h>

#include <cstddef>
#include <string>
#include <thread>
#include <utility>

namespace install::tar {

// Inflates a gzip file on a thread of its own into a short queue of blocks that the tar
// reader consumes, so that decompression overlaps with writing the files. Memory stays
// bounded by the queue; the thread is stopped and joined by the destructor.
class GzipStream {
 public:
  explicit GzipStream(util::UniqueFd file) : file_(std::move(file)) {}
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream();

  // Starts the inflating thread. Errors: `Io` when the system cannot start a thread.
  Result<void> start();

  // The tar reader's read callback: the next block, 0 at the end, -1 on an error.
  static la_ssize_t read(struct archive* reader, void* self, const void** buffer);

 private:
  static constexpr std::size_t kInChunk = 262144;
  static constexpr std::size_t kOutBlock = 1 << 20;
  static constexpr std::size_t kQueued = 4;

  // Records the outcome (empty on success) for the reader, who sees it once the queue is
  // drained: the queue's lock orders this write before the reader's look.
  void finish(std::string error);

  // Reads more input into `in`, keeping what was not consumed yet. False at the end.
  bool refill(z_stream& z, std::string& in, std::string& error);

  void run() noexcept;

  // Inflates every gzip member of the file; returns the error text, empty on success.
  std::string inflate_all();

  util::UniqueFd file_;
  util::BoundedQueue<std::string> blocks_{kQueued};
  std::string current_;  // the block the tar reader is reading
  std::string error_;
  std::thread thread_;
};

}  // namespace install::tar
