#pragma once

#include "util/result.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// minisign signatures (the prehashed form: Ed25519 over the content's BLAKE2b-512, with a signed
// trusted comment), checked against a public key: of the apps' artifacts and of the launcher's
// own updates.
namespace signature {

// The BLAKE2b-512 of a file's content, which a prehashed minisign signature signs.
using Prehash = std::array<unsigned char, 64>;

// BLAKE2b-512 of bytes fed in pieces.
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::string_view bytes);
  // The digest; the object is spent afterwards.
  Prehash finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Why a check did not pass: the file could not be read (`unreadable`, the system's error), or
// the signature is refused, with one of the texts "chave pública inválida: {}", "assinatura
// ilegível: {}" or "assinatura não confere: {}".
struct Failure {
  std::error_code unreadable;
  std::string refused;
};

// Checks a minisign signature file `signature` (trimmed of surrounding blanks) over the file's
// content with `public_key` (the base64 line of a `.pub` file, trimmed): the key ids must match,
// the signature must be the prehashed form and the trusted comment must be signed too. Legacy
// signatures over the raw file are refused. Blocks on the disk.
util::Expected<void, Failure> check_file(const std::filesystem::path& path, std::string_view signature,
                                         std::string_view public_key);

// `check_file` for content whose BLAKE2b-512 `prehash` was computed as it was received: the same
// checks in the same order, without reading the file.
util::Expected<void, Failure> check_prehashed(const Prehash& prehash, std::string_view signature,
                                              std::string_view public_key);

}  // namespace signature
