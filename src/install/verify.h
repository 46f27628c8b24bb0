#pragma once

#include "install/error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace install::verify {

// The minisign public key (base64 line of a `.pub` file) that store artifacts are signed
// with. A build setting: each release channel builds with its own.
inline constexpr std::string_view kArtifactPublicKey = PELTO_ARTIFACT_PUBLIC_KEY;

// Two lowercase hexadecimal digits per byte, in order.
std::string hex(std::string_view bytes);

// The file's SHA-256 as 64 lowercase hexadecimal characters, read as a stream.
// Errors: `Io` when the file cannot be opened or read. Blocks on the disk.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Passes when the file's digest equals `expected`, letters compared without regard to
// case; `expected` is not trimmed. Errors: `Io` (file), `Checksum` with `expected` as given
// and the computed lowercase digest.
Result<void> check_sha256(const std::filesystem::path& path, std::string_view expected);

// Checks a minisign signature file `signature` (trimmed of surrounding blanks) over the
// file's content with `public_key` (trimmed): the key ids must match, the signature must be
// the prehashed form (Ed25519 over the file's BLAKE2b-512) and the trusted comment must be
// signed too. Legacy signatures over the raw file are refused.
// Errors: `Signature` with "chave pública inválida: {}", "assinatura ilegível: {}" or
// "assinatura não confere: {}"; `Io` when the file cannot be read. Blocks on the disk.
Result<void> check_signature(const std::filesystem::path& path, std::string_view signature,
                             std::string_view public_key = kArtifactPublicKey);

}  // namespace install::verify
