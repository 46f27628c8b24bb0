#include "install/download.h"

#include "install/download_detail.h"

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
  // strncasecmp reads at most the 9 bytes that the size check leaves inside the line.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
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
  // While the caller is busy, small reads join the last piece waiting for it (up to a
  // piece's size); while it waits, each goes to it at once.
  auto join = [&](Message& back, const Message&) {
    auto* piece = std::get_if<Piece>(&back);
    auto* bytes = piece != nullptr ? std::get_if<Piece::Data>(&piece->value) : nullptr;
    if (bytes == nullptr || bytes->bytes.size() + n > static_cast<std::size_t>(kChunkBytes)) {
      return false;
    }
    bytes->bytes.append(data, n);
    return true;
  };
  // A new piece has room for a whole piece's worth from the start: joining never moves it.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(kChunkBytes));
  bytes.append(data, n);
  if (!worker->channel->push_or_merge(Piece{Piece::Data{std::move(bytes)}}, join)) {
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

// Where a transfer writes: a file that it creates (or empties) at `path` once the answer's
// head is in, never through a symbolic link, and removes again on a failure; or, with `fd`, a
// file that the caller opened and keeps, written through that descriptor alone.
struct Target {
  fs::path path;
  int fd = -1;

  Result<util::UniqueFd> open() const {
    if (fd < 0) {
      util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file) {
        return fail(InstallError::io(util::last_error()));
      }
      return file;
    }
    util::UniqueFd file(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file || ::ftruncate(file.get(), 0) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0) {
      return fail(InstallError::io(util::last_error()));
    }
    return file;
  }

  void discard() const {
    if (fd < 0) {
      remove_quietly(path);
    }
  }
};

// Receives `url` into `target` as `fetch` describes; when `digester` is given, every piece is
// hashed too.
Result<void> receive(const std::string& url, const Target& target, const Progress& progress,
                     const detail::Timing& timing, Digester* digester) {
  if (const fs::path parent = target.path.parent_path(); target.fd < 0 && !parent.empty()) {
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
    target.discard();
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
        auto opened = target.open();
        if (!opened) {
          return fail(std::move(opened.error()));
        }
        file = std::move(*opened);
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
  return receive(url, Target{destination}, progress, timing, nullptr);
}

Result<void> fetch(const std::string& url, const fs::path& destination, const Progress& progress) {
  return detail::fetch(url, destination, progress, detail::Timing{});
}

namespace {

// The artifact's signature, unless it has none or a blank one.
std::optional<std::string_view> signature_to_check(const ArtifactSpec& artifact) {
  if (!artifact.signature || util::trim(*artifact.signature).empty()) {
    return std::nullopt;
  }
  return *artifact.signature;
}

// The transfer and the digest check that both kinds of download start with. The digests
// are computed as the body arrives; the BLAKE2b-512 prehash only `with_prehash`, when a
// signature will be checked. Returns the prehash when there is one.
Result<std::optional<verify::Prehash>> fetch_and_digest(const ArtifactSpec& artifact, const Target& target,
                                                        const Progress& progress, bool with_prehash) {
  const auto digester = TRY(Digester::create(with_prehash));
  TRY(receive(artifact.url, target, progress, detail::Timing{}, digester.get()));
  Digester::Digests digests = digester->finish();
  if (auto digest = verify::match_sha256(std::move(digests.sha256), artifact.sha256); !digest) {
    target.discard();
    return std::unexpected(std::move(digest.error()));
  }
  return digests.prehash;
}

}  // namespace

Result<bool> download_checked(const ArtifactSpec& artifact, int file, const Progress& progress) {
  const Target target{{}, file};
  const auto signature = signature_to_check(artifact);
  const auto prehash = TRY(fetch_and_digest(artifact, target, progress, signature.has_value()));
  if (!signature || !prehash) {
    return true;
  }
  TRY(verify::check_prehashed_signature(*prehash, *signature, artifact.public_key));
  return false;
}

Result<fs::path> download_verified(const ArtifactSpec& artifact, const fs::path& destination,
                                   const Progress& progress) {
  const Target target{destination};
  const auto signature = signature_to_check(artifact);
  const auto prehash = TRY(fetch_and_digest(artifact, target, progress, signature.has_value()));
  if (!signature || !prehash) {
    target.discard();
    return fail(InstallError::Signature{"artefato publicado sem assinatura: não é possível provar a origem"});
  }
  if (auto checked = verify::check_prehashed_signature(*prehash, *signature, artifact.public_key); !checked) {
    target.discard();
    return std::unexpected(checked.error());
  }
  return destination;
}

}  // namespace install::download
