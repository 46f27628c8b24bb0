#pragma once

#include "install/error.h"
#include "signature/minisign.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace install::verify {

// The minisign public key (base64 line of a `.pub` file) that store artifacts are signed
// with. A build setting: each release channel builds with its own. Only build_settings.cpp
// sees it, so a new key rebuilds that file alone; the shell reads it once, into the
// application handle, and everything below takes the key as a value.
std::string_view artifact_public_key();

// Two lowercase hexadecimal digits per byte, in order.
std::string hex(std::string_view bytes);

// The file's SHA-256 as 64 lowercase hexadecimal characters, read as a stream.
// Errors: `Io` when the file cannot be opened or read. Blocks on the disk.
Result<std::string> sha256_file(const std::filesystem::path& path);

// SHA-256 of bytes fed in pieces, for a digest computed while the bytes stream by.
class Sha256 {
 public:
  // Errors: `Io` "SHA-256 indisponível" when the library cannot provide it.
  static Result<Sha256> create();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest as 64 lowercase hexadecimal characters; the object is spent afterwards.
  std::string finish();

 private:
  using Context = std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)>;
  explicit Sha256(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_;
};

// The BLAKE2b-512 of a file's content, which a prehashed minisign signature signs, and its
// streaming digest (signature/minisign.h).
using Prehash = signature::Prehash;
using Blake2b512 = signature::Blake2b512;

// Passes when a computed lowercase digest `got` equals `expected`, letters compared without
// regard to case; `expected` is not trimmed. Errors: `Checksum` with `expected` as given and
// `got`.
Result<void> match_sha256(std::string got, std::string_view expected);

// Passes when the file's digest equals `expected`, letters compared without regard to
// case; `expected` is not trimmed. Errors: `Io` (file), `Checksum` with `expected` as given
// and the computed lowercase digest.
Result<void> check_sha256(const std::filesystem::path& path, std::string_view expected);

// `signature::check_file` with this layer's errors: `Signature` with "chave pública inválida: {}", "assinatura
// ilegível: {}" or "assinatura não confere: {}"; `Io` when the file cannot be read. Blocks on the disk.
Result<void> check_signature(const std::filesystem::path& path, std::string_view signature,
                             std::string_view public_key);

// `signature::check_prehashed` with this layer's errors: `Signature` as above.
Result<void> check_prehashed_signature(const Prehash& prehash, std::string_view signature, std::string_view public_key);

}  // namespace install::verify
