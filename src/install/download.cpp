#include "install/download.h"

#include "install/download_testing.h"

#include "install/safe_path.h"
#include "util/bounded_queue.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/http.h"
#include "util/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace install::download {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChannelCapacity = 4;
constexpr long kChunkBytes = 262144;
constexpr std::chrono::seconds kRequestTimeout{1800};
constexpr std::chrono::seconds kConnectTimeout{60};
constexpr const char* kStep = "extract";

// Turns an HTTP-client failure into the step error every download reports.
InstallError net_error(std::string_view text) {
  return InstallError::step(kStep, fmt::format("falha de rede: {}", text));
}

using Message = std::variant<Piece, InstallError>;

// The channel between the worker and the caller. The caller may leave at any time
// (`cancel`); the worker's sends fail from then on, so it ends at its next send or progress
// tick. The worker `close`s it when it has nothing more to say.
using Channel = util::BoundedQueue<Message>;

// The worker's state while libcurl calls back into it.
struct Worker {
  std::shared_ptr<Channel> channel;
  CURL* handle = nullptr;
  bool head_sent = false;
  bool bad_status = false;
  bool caller_gone = false;
  bool location_seen = false;
  long status = 0;

  bool status_ok() {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }

  // Checks the status of the final response and announces its length. False stops the
  // transfer: a status outside 2xx, or a caller that is gone.
  bool start_body() {
    if (!status_ok()) {
      bad_status = true;
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head_sent = true;
    const auto total = length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
    if (!channel->push(Piece{Piece::Head{total}})) {
      caller_gone = true;
      return false;
    }
    return true;
  }
};

// Sends `Head` as soon as the headers of the final response are in, before any body byte,
// so that a body that breaks off is told apart from a request that failed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* worker = static_cast<Worker*>(user);
  const std::string_view line(data, size * count);
  if (worker->head_sent) {
    return line.size();  // trailers of a chunked body
  }
  if (line.starts_with("HTTP/")) {
    worker->location_seen = false;
    return line.size();
  }
  if (line.size() >= 9 && ::strncasecmp(line.data(), "location:", 9) == 0) {
    worker->location_seen = true;
    return line.size();
  }
  if (line != "\r\n" && line != "\n") {
    return line.size();
  }
  long code = 0;
  curl_easy_getinfo(worker->handle, CURLINFO_RESPONSE_CODE, &code);
  // Interim answers and redirects that libcurl follows are not the response.
  if ((code >= 100 && code <= 199) || (code >= 300 && code <= 399 && worker->location_seen)) {
    return line.size();
  }
  return worker->start_body() ? line.size() : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* worker = static_cast<Worker*>(user);
  const size_t n = size * count;
  if (!worker->head_sent && !worker->start_body()) {
    return 0;
  }
  if (n == 0) {
    return 0;
  }
  if (!worker->channel->push(Piece{Piece::Data{std::string(data, n)}})) {
    worker->caller_gone = true;
    return 0;
  }
  return n;
}

// Lets a worker that waits on a silent server notice within a second that the caller left.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Worker*>(user)->channel->cancelled() ? 1 : 0;
}

// The worker thread's body: GET the url and hand the answer over piece by piece.
void read_body(const std::shared_ptr<Channel>& channel, util::http::Easy& easy) {
  Worker worker{channel, easy.get()};
  CURL* h = easy.get();
  CURLcode rc = CURLE_OK;
  for (const CURLcode set : {
           curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kChunkBytes),
           curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header),
           curl_easy_setopt(h, CURLOPT_HEADERDATA, &worker),
           curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
           curl_easy_setopt(h, CURLOPT_WRITEDATA, &worker),
           curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_tick),
           curl_easy_setopt(h, CURLOPT_XFERINFODATA, &worker),
           curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L),
       }) {
    if (rc == CURLE_OK) {
      rc = set;
    }
  }
  if (rc == CURLE_OK) {
    rc = curl_easy_perform(h);
  }
  if (worker.caller_gone || channel->cancelled()) {
    return;
  }
  auto refuse_status = [&] {
    channel->push(
        InstallError::step(kStep, fmt::format("download respondeu {}", util::http::status_text(worker.status))));
  };
  if (worker.bad_status) {
    refuse_status();
    return;
  }
  if (rc != CURLE_OK) {
    // Once the headers are in, a failure is a read error of the body.
    const std::string text = easy.error_text(rc);
    channel->push(worker.head_sent ? InstallError::io(text) : net_error(text));
    return;
  }
  if (!worker.head_sent && !worker.start_body()) {
    if (worker.bad_status) {
      refuse_status();
    }
    return;
  }
  channel->push(Piece{Piece::End{}});
}

// The caller's end of the channel; leaving it in any way tells the worker.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { channel_->cancel(); }
  Channel& operator*() const { return *channel_; }
  Channel* operator->() const { return channel_.get(); }

 private:
  std::shared_ptr<Channel> channel_;
};

bool cancelled(const Progress& progress) { return progress.cancel && progress.cancel->load(); }

// Removes the file at `path`, never a folder; errors are ignored.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Hashes the body of a transfer while it is received, so that the checks that follow need
// not read the file again: SHA-256 always, BLAKE2b-512 (the prehash a minisign signature
// signs) when asked. Each digest runs on a thread of its own, fed through a short queue, so
// that hashing keeps pace with the network; where a thread cannot start, that digest is
// computed on the caller's thread instead.
class Digester {
 public:
  struct Digests {
    std::string sha256;
    std::optional<verify::Prehash> prehash;
  };

  // Errors: `Io` when SHA-256 is unavailable.
  static Result<std::unique_ptr<Digester>> create(bool with_prehash) {
    auto digester = std::unique_ptr<Digester>(new Digester(TRY(verify::Sha256::create())));
    if (with_prehash) {
      digester->blake_.emplace(verify::Blake2b512());
    }
    return digester;
  }

  // Hands one piece of the body, in order, to every digest.
  void feed(const std::shared_ptr<const std::string>& piece) {
    sha_.feed(piece);
    if (blake_) {
      blake_->feed(piece);
    }
  }

  // Waits for the digests of everything fed.
  Digests finish() {
    Digests out{sha_.finish().finish(), std::nullopt};
    if (blake_) {
      out.prehash = blake_->finish().finish();
    }
    return out;
  }

 private:
  // One digest and the thread that feeds it.
  template <class Hash>
  class Lane {
   public:
    explicit Lane(Hash hash) : hash_(std::move(hash)) {
      try {
        thread_ = std::thread([this]() noexcept {
          while (auto piece = queue_.pop()) {
            hash_.update(**piece);
          }
        });
      } catch (const std::system_error&) {
        // Hashed on the caller's thread instead.
      }
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() {
      queue_.cancel();
      if (thread_.joinable()) {
        thread_.join();
      }
    }

    void feed(const std::shared_ptr<const std::string>& piece) {
      if (!thread_.joinable() || !queue_.push(piece)) {
        hash_.update(*piece);
      }
    }

    Hash& finish() {
      queue_.close();
      if (thread_.joinable()) {
        thread_.join();
      }
      return hash_;
    }

   private:
    Hash hash_;
    util::BoundedQueue<std::shared_ptr<const std::string>> queue_{kHashQueue};
    std::thread thread_;
  };

  static constexpr std::size_t kHashQueue = 8;

  explicit Digester(verify::Sha256 sha) : sha_(std::move(sha)) {}

  Lane<verify::Sha256> sha_;
  std::optional<Lane<verify::Blake2b512>> blake_;
};

// Receives `url` into `destination` as `fetch` describes; when `digester` is given, every
// piece is hashed too.
Result<void> receive(const std::string& url, const fs::path& destination, const Progress& progress,
                     const detail::Timing& timing, Digester* digester) {
  if (const fs::path parent = destination.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return fail(InstallError::io(ec));
    }
  }
  auto easy = util::http::Easy::create(url, {.total_timeout = kRequestTimeout,
                                             .connect_timeout = kConnectTimeout,
                                             .loopback = false,
                                             .follow_redirects = true});
  if (!easy) {
    return fail(net_error(easy.error()));
  }

  auto channel = std::make_shared<Channel>(kChannelCapacity);
  try {
    std::thread([channel, handle = std::move(*easy)]() mutable noexcept {
      try {
        read_body(channel, handle);
      } catch (...) {
        // Nothing to report through: the caller sees the worker end without `End`.
      }
      channel->close();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(InstallError::io(e.code()));
  }
  Receiver receiver(channel);

  util::UniqueFd file;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::chrono::milliseconds stalled{0};

  auto failure = [&](InstallError error) {
    file.reset();
    remove_quietly(destination);
    return fail(std::move(error));
  };

  if (cancelled(progress)) {
    return failure(InstallError::cancelled());
  }
  for (;;) {
    auto got = receiver->pop_for(timing.wait);
    if (!got.item) {
      if (got.ended) {
        return failure(InstallError::step(kStep, "download interrompido"));
      }
      stalled += timing.wait;
      if (stalled >= timing.stall) {
        return failure(InstallError::step(kStep, "download parado: a rede não responde"));
      }
    } else if (auto* error = std::get_if<InstallError>(&*got.item)) {
      return failure(std::move(*error));
    } else {
      auto& piece = std::get<Piece>(*got.item).value;
      if (auto* head = std::get_if<Piece::Head>(&piece)) {
        total = head->content_length;
        file.reset(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file) {
          return fail(InstallError::io(util::last_error()));
        }
      } else if (auto* data = std::get_if<Piece::Data>(&piece)) {
        if (!file) {
          return failure(InstallError::step(kStep, "download interrompido"));
        }
        if (auto written = util::write_all(file.get(), data->bytes); !written) {
          return failure(InstallError::io(written.error()));
        }
        received += data->bytes.size();
        if (digester != nullptr) {
          digester->feed(std::make_shared<const std::string>(std::move(data->bytes)));
        }
        if (progress.on_progress) {
          progress.on_progress(received, total);
        }
        stalled = std::chrono::milliseconds{0};
      } else {
        if (!file) {
          return failure(InstallError::step(kStep, "download interrompido"));
        }
        // A delayed write error (a full disk on some file systems) shows up at close.
        if (::close(file.release()) != 0) {
          return failure(InstallError::io(util::last_error()));
        }
        return {};
      }
    }
    if (cancelled(progress)) {
      return failure(InstallError::cancelled());
    }
  }
}

}  // namespace

Result<void> detail::fetch(const std::string& url, const fs::path& destination, const Progress& progress,
                           const Timing& timing) {
  return receive(url, destination, progress, timing, nullptr);
}

Result<void> fetch(const std::string& url, const fs::path& destination, const Progress& progress) {
  return detail::fetch(url, destination, progress, detail::Timing{});
}

namespace {

bool blank(const std::optional<std::string>& signature) { return !signature || util::trim(*signature).empty(); }

// The transfer and the digest check that both kinds of download start with. The digests
// are computed as the body arrives; the BLAKE2b-512 prehash only when a signature will be
// checked. Returns the prehash when there is one.
Result<std::optional<verify::Prehash>> fetch_and_digest(const ArtifactSpec& artifact, const fs::path& destination,
                                                        const Progress& progress) {
  const auto digester = TRY(Digester::create(!blank(artifact.signature)));
  TRY(receive(artifact.url, destination, progress, detail::Timing{}, digester.get()));
  Digester::Digests digests = digester->finish();
  if (auto digest = verify::match_sha256(std::move(digests.sha256), artifact.sha256); !digest) {
    remove_quietly(destination);
    return std::unexpected(std::move(digest.error()));
  }
  return digests.prehash;
}

}  // namespace

Result<bool> download_checked(const ArtifactSpec& artifact, const fs::path& destination, const Progress& progress,
                              std::string_view public_key) {
  const auto prehash = TRY(fetch_and_digest(artifact, destination, progress));
  if (blank(artifact.signature)) {
    return true;
  }
  if (auto checked = verify::check_prehashed_signature(*prehash, *artifact.signature, public_key); !checked) {
    remove_quietly(destination);
    return std::unexpected(checked.error());
  }
  return false;
}

Result<fs::path> download_verified(const ArtifactSpec& artifact, const fs::path& destination, const Progress& progress,
                                   std::string_view public_key) {
  const auto prehash = TRY(fetch_and_digest(artifact, destination, progress));
  if (blank(artifact.signature)) {
    remove_quietly(destination);
    return fail(InstallError::Signature{"artefato publicado sem assinatura: não é possível provar a origem"});
  }
  if (auto checked = verify::check_prehashed_signature(*prehash, *artifact.signature, public_key); !checked) {
    remove_quietly(destination);
    return std::unexpected(checked.error());
  }
  return destination;
}

namespace {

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

Result<void> copy_entry_data(struct archive* reader, struct archive* writer) {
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
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return fail(archive_io(writer));
    }
  }
}

// Writes a plain file entry at `target` directly: open, mode, data, times, close. The
// generic disk writer spends two more system calls per file, which shows on packages of
// many small files. Anything standing at `target` but a folder is replaced, never written
// through; missing parent folders are created.
Result<void> write_plain_file(struct archive* reader, archive_entry* entry, const fs::path& target) {
  const mode_t perm = archive_entry_perm(entry) & 0777;
  util::UniqueFd file;
  for (int attempt = 0; attempt < 3 && !file; ++attempt) {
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
  // The exact bits, whatever the umask took away at creation.
  if (::fchmod(file.get(), perm) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  la_int64_t end = 0;
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      break;
    }
    if (r < ARCHIVE_WARN) {
      return fail(archive_io(reader));
    }
    end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
    const char* data = static_cast<const char*>(block);
    while (size > 0) {
      const ssize_t n = ::pwrite(file.get(), data, size, offset);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return fail(InstallError::io(util::last_error()));
      }
      data += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  // A sparse file may end in a hole that no block covered.
  if (end < archive_entry_size(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  const timespec times[2] = {
      {archive_entry_atime_is_set(entry) ? archive_entry_atime(entry) : 0,
       archive_entry_atime_is_set(entry) ? archive_entry_atime_nsec(entry) : UTIME_OMIT},
      {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)},
  };
  if (::futimens(file.get(), times) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  if (::close(file.release()) != 0) {
    return fail(InstallError::io(util::last_error()));
  }
  return {};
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
      out.resize_and_overwrite(kOutBlock, [](char*, std::size_t n) { return n; });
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

  safe_path::NoLinkOnTheWay guard(destination);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) {
      break;
    }
    if (r < ARCHIVE_WARN) {
      return fail(archive_io(reader.get()));
    }
    const char* stored = archive_entry_pathname(entry);
    if (stored == nullptr) {
      return fail(archive_io(reader.get()));
    }
    const std::string name = stored;
    const auto relative = safe_path::relative_target(name);
    if (!relative) {
      return fail(refused(name));
    }
    if (relative->empty()) {
      continue;
    }
    if (!guard.parents_clear(*relative)) {
      return fail(refused(name));
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR && guard.is_link(*relative)) {
      return fail(refused(name));
    }
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      // Only a regular file may gain a second name: a hard link to a symbolic link would be
      // a copy of that link at another depth, where its text may lead out.
      const auto target = safe_path::relative_target(link);
      if (!target || target->empty() || !guard.parents_clear(*target) || !guard.is_regular_file(*target)) {
        return fail(refused(name));
      }
      archive_entry_copy_hardlink(entry, (destination / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !safe_path::link_stays_inside(*relative, target)) {
        return fail(refused(name));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      // FIFOs, devices and sockets: a release is made of folders, files and links.
      return fail(refused(name));
    }
    if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      if (auto written = write_plain_file(reader.get(), entry, destination / *relative); !written) {
        return written;
      }
      guard.forget(*relative);
      continue;
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_copy_pathname(entry, (destination / *relative).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return fail(archive_io(writer.get()));
    }
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_entry_data(reader.get(), writer.get()); !copied) {
        return copied;
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return fail(archive_io(writer.get()));
    }
    if (type != AE_IFDIR) {
      guard.forget(*relative);
    }
  }
  // Folder times and modes are set last, once nothing more is written into them.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
    return fail(archive_io(writer.get()));
  }
  return {};
}

}  // namespace install::download
