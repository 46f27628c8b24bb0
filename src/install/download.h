#pragma once

#include "install/error.h"
#include "install/verify.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace install::download {

// What to fetch: the address handed over by the UI, the expected SHA-256 in hexadecimal,
// the full text of a minisign signature file when the release carries one, and the minisign
// public key (base64 line) that signature must verify against: the application's
// (`verify::artifact_public_key` unless a test passes its own).
struct ArtifactSpec {
  std::string url;
  std::string sha256;
  std::optional<std::string> signature;
  std::string public_key;
};

// The caller's side of a transfer.
struct Progress {
  // Called on the transfer's calling thread with the bytes received so far and the
  // announced total (absent when the server sends no Content-Length). May be empty.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress;
  // The operation's shared cancel flag, set from another thread. May be null: never set.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// One message from the download worker to the caller. `Head` comes first and once.
struct Piece {
  struct Head {
    std::optional<std::uint64_t> content_length;
  };
  struct Data {
    std::string bytes;  // 1 to 262,144 bytes
  };
  struct End {};
  std::variant<Head, Data, End> value;
};

// Downloads `url` into `destination` (its parent folders created; never written through a
// symbolic link). A worker thread reads
// the body and hands it over in pieces through a channel of four; this thread writes them,
// reports progress after each piece, and checks the cancel flag before the first wait and
// after every piece or 200 ms wait. 60 seconds without body bytes (headers included) end
// the transfer. On any failure the destination is removed (best effort).
// Errors: `Io` (folders, file, body read), `Step` "extract" with "falha de rede: {}",
// "download respondeu {}", "download parado: a rede não responde" or "download
// interrompido", `Cancelled`. Blocks the calling thread; never call it on the UI thread.
Result<void> fetch(const std::string& url, const std::filesystem::path& destination, const Progress& progress);

// `fetch` into `file`, then the SHA-256 check, then the signature check when the artifact
// carries a signature that is not blank. `file` is a regular file that the caller made and
// keeps, open for writing: the body goes through this descriptor alone, never through a name,
// so nothing put at the file's name meanwhile is written to. Both digests (SHA-256 and the
// BLAKE2b-512 that a minisign signature signs) are computed on threads of their own while the
// body is received, so the file is never read back. Returns true when the artifact went
// unsigned, false when its signature was verified. On a failure the caller removes the file.
Result<bool> download_checked(const ArtifactSpec& artifact, int file, const Progress& progress);

// `fetch`, the SHA-256 check and a mandatory signature check; an artifact without a
// signature is downloaded, its digest proved, then removed and refused with `Signature`
// "artefato publicado sem assinatura: não é possível provar a origem". Returns
// `destination`. A failed check removes the file.
Result<std::filesystem::path> download_verified(const ArtifactSpec& artifact, const std::filesystem::path& destination,
                                                const Progress& progress);

// Empties `destination` (removing it first when it exists) and unpacks the gzip-compressed
// tar `archive` into it as a stream. Permission bits are applied without the set-user,
// set-group and sticky bits, modification times are applied, ownership is not. Refused with
// `Step` "extract", "entrada de tar recusada: {}" (the entry's stored name): absolute
// names, "..", backslashes, hard links whose target would be refused or is not a regular
// file already unpacked, symbolic links that point out of the destination, and entries that
// would be written through a symbolic link, FIFOs, device nodes and any other entry that is
// not a folder, a regular file or a link.
// Files are created on a few writer threads while this thread reads the archive; the result
// is still that of unpacking one entry after the other: on a failure, the error of the first
// failing entry, the entries before it whole, no half-written file and nothing of the
// entries after it (but possibly an empty folder they needed). Other errors: `Io`. Blocks on
// the disk.
Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace install::download
