/*
 * Inflates a gzip file on a background thread and hands the result to libarchive block by block.
 * start launches run, which has inflate_all push blocks into the bounded queue and then records
 * the error text through finish; read pops them on the consumer's side. The two threads meet at
 * the queue: error_ is written before it closes and read once pop gives nothing.
 */
#include "install/gzip_stream.h"

#include "util/files.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace install::tar {

// Cancelling first lets the thread leave when its push is refused; a join before that could wait
// on a full queue that nobody drains.
GzipStream::~GzipStream() {
  blocks_.cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

Result<void> GzipStream::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return fail(InstallError::io(e.code()));
  }
  return {};
}

la_ssize_t GzipStream::read(struct archive* reader, void* self, const void** buffer) {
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
  // libarchive reads through the returned pointer until its next call, so the block must outlive
  // this one.
  stream->current_ = std::move(*block);
  *buffer = stream->current_.data();
  return static_cast<la_ssize_t>(stream->current_.size());
}

void GzipStream::finish(std::string error) {
  error_ = std::move(error);
  blocks_.close();
}

bool GzipStream::refill(z_stream& z, std::string& in, std::string& error) {
  // Unread bytes move to the front; memmove because the ranges can overlap. With 1 byte left, up
  // to 262143 more are read behind it.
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

// An exception leaving the thread would end the process, so it becomes the error text that read
// passes on.
void GzipStream::run() noexcept {
  try {
    finish(inflate_all());
  } catch (const std::exception& e) {
    finish(e.what());
  }
}

std::string GzipStream::inflate_all() {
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
    // Runs across refills and member ends, so a pushed block falls short of kOutBlock only when
    // the data ends.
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
        // Unread input stays in place for the next member; r goes back to Z_OK so that the check
        // after the loop does not take this for the end.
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

}  // namespace install::tar
