/*
 * Decides whether a minisign signature matches a public key and a file's content, and says in
 * Portuguese why it does not. Both checking functions first parse the key and the four-line
 * signature text into fixed-size arrays, then run the same tests on a BLAKE2b-512 digest. They
 * differ in where the digest comes from: one streams the file from disk, the other takes it from
 * the caller. The first failure ends the work and is returned as a Failure. A caller with its own
 * digest can build it with the hasher, feeding pieces in order and finishing once.
 */
#include "signature/minisign.h"

#include "util/files.h"
#include "util/text.h"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace signature {

namespace {

// minisign's binary layouts: a 2-byte algorithm tag, the 8-byte key id, then the key or
// the signature.
constexpr std::size_t kKeyIdBytes = 8;
// With libsodium's 32-byte public keys this is 2 + 8 + 32 = 42 bytes; with its 64-byte signatures
// the size below is 2 + 8 + 64 = 74.
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// `signature` covers the content's digest, while `global_signature` covers `signature` followed by
// the trusted comment, which ties the comment to this one signature.
struct SignatureFile {
  std::array<char, 2> algorithm{};
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// libsodium must be set up once before use; false when it cannot be.
bool sodium_ready() {
  // The static local runs the set-up once even when threads race here. sodium_init returns 1 when
  // the library was already set up, so only a negative result counts as failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard base64 that must yield exactly `size` bytes.
std::optional<std::vector<unsigned char>> base64_exact(std::string_view text, std::size_t size) {
  // The spare byte lets input that is one byte too long decode and then fail the length test;
  // longer input overruns the buffer limit and fails in the decoder. No characters are ignored, so
  // a blank inside the text is an error too.
  std::vector<unsigned char> out(size + 1);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

util::Expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  const auto raw = base64_exact(util::trim(text), kPublicKeyBytes);
  if (!raw) {
    return std::unexpected(fmt::format("não é base64 de {} bytes", kPublicKeyBytes));
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(std::string("algoritmo de chave desconhecido"));
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, key.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

util::Expected<SignatureFile, std::string> parse_signature(std::string_view text) {
  // Trimming first keeps a final line break from affecting the line count, which must be exactly
  // 4.
  const auto lines = util::split_lines(util::trim(text));
  if (lines.size() != 4) {
    return std::unexpected(fmt::format("são esperadas 4 linhas, vieram {}", lines.size()));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("a primeira linha não é um comentário não confiável"));
  }
  const auto raw = base64_exact(util::trim(lines[1]), kSignatureBytes);
  if (!raw) {
    return std::unexpected(fmt::format("a linha da assinatura não é base64 de {} bytes", kSignatureBytes));
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("a terceira linha não é um comentário confiável"));
  }
  // Unlike the second line, this one carries no tag or key id, just the 64 signature bytes.
  const auto global = base64_exact(util::trim(lines[3]), crypto_sign_BYTES);
  if (!global) {
    return std::unexpected(fmt::format("a assinatura global não é base64 de {} bytes", crypto_sign_BYTES));
  }
  SignatureFile sig;
  sig.algorithm = {{static_cast<char>((*raw)[0]), static_cast<char>((*raw)[1])}};
  // Both tags are readable here; "Ed" is turned down later, in `verify_parsed`, so that it gets
  // its own message instead of being reported as illegible.
  if (sig.algorithm != std::array<char, 2>{'E', 'D'} && sig.algorithm != std::array<char, 2>{'E', 'd'}) {
    return std::unexpected(std::string("algoritmo de assinatura desconhecido"));
  }
  std::copy_n(raw->begin() + 2, kKeyIdBytes, sig.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, sig.signature.size(), sig.signature.begin());
  // Kept exactly as it follows the prefix, because these bytes are part of the message that the
  // global signature covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), sig.global_signature.size(), sig.global_signature.begin());
  return sig;
}

// The empty error code marks a refusal, as opposed to a file that could not be read.
std::unexpected<Failure> refused(std::string why) { return std::unexpected(Failure{{}, std::move(why)}); }

struct Parsed {
  PublicKey key;
  SignatureFile signature;
};

// Parses the key and the signature, in that order.
util::Expected<Parsed, Failure> parse_both(std::string_view signature, std::string_view public_key) {
  if (!sodium_ready()) {
    return refused("biblioteca criptográfica indisponível");
  }
  auto key = parse_public_key(public_key);
  if (!key) {
    return refused(fmt::format("chave pública inválida: {}", key.error()));
  }
  auto sig = parse_signature(signature);
  if (!sig) {
    return refused(fmt::format("assinatura ilegível: {}", sig.error()));
  }
  return Parsed{*key, std::move(*sig)};
}

util::Expected<void, Failure> verify_parsed(const Parsed& parsed, const Prehash& prehash) {
  const PublicKey& key = parsed.key;
  const SignatureFile& sig = parsed.signature;
  auto mismatch = [](std::string_view why) { return refused(fmt::format("assinatura não confere: {}", why)); };
  // The id is compared first so that a signature made with another key is reported as such, not as
  // altered content.
  if (sig.key_id != key.key_id) {
    return mismatch("feita com outra chave");
  }
  if (sig.algorithm != std::array<char, 2>{'E', 'D'}) {
    return mismatch("formato antigo (sem pré-hash) não é aceito");
  }
  // The signed message is the 64-byte digest itself, not the file's bytes.
  if (crypto_sign_verify_detached(sig.signature.data(), prehash.data(), prehash.size(), key.key.data()) != 0) {
    return mismatch("o conteúdo do arquivo não corresponde à assinatura");
  }
  // Built with an explicit length because the raw signature may contain zero bytes. A 10-byte
  // comment gives a message of 64 + 10 = 74 bytes.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return mismatch("o comentário confiável não corresponde à assinatura");
  }
  return {};
}

}  // namespace

// The header holds the state as plain bytes, so its size must equal libsodium's type for the casts
// below to fit.
static_assert(sizeof(crypto_generichash_blake2b_state) == sizeof(unsigned char[384]));
static_assert(crypto_generichash_blake2b_BYTES_MAX == std::tuple_size_v<Prehash>);

Blake2b512::Blake2b512() {
  // Set up first, libsodium picks the fastest implementation for this processor; a failure
  // leaves the portable one, and the signature check reports the library as unavailable.
  static_cast<void>(sodium_ready());
  // A null key of length 0 selects plain, unkeyed hashing. The digest length goes into the hash's
  // parameters, so it must equal the one asked for in `finish`.
  crypto_generichash_blake2b_init(reinterpret_cast<crypto_generichash_blake2b_state*>(state_), nullptr, 0,
                                  crypto_generichash_blake2b_BYTES_MAX);
}

void Blake2b512::update(std::string_view bytes) {
  crypto_generichash_blake2b_update(reinterpret_cast<crypto_generichash_blake2b_state*>(state_),
                                    reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Prehash Blake2b512::finish() {
  Prehash out{};
  crypto_generichash_blake2b_final(reinterpret_cast<crypto_generichash_blake2b_state*>(state_), out.data(), out.size());
  return out;
}

util::Expected<void, Failure> check_file(const std::filesystem::path& path, std::string_view signature,
                                         std::string_view public_key) {
  // Parsing comes before the disk is touched, so a malformed key or signature is reported without
  // reading the file.
  const Parsed parsed = TRY(parse_both(signature, public_key));
  // The prehashed form signs the file's BLAKE2b-512, so the file is hashed as a stream
  // instead of being held in memory.
  Blake2b512 blake;
  auto read = util::stream_file(path, [&](std::string_view bytes) { blake.update(bytes); });
  // After a failed read the hasher may hold only part of the content, so its digest is never
  // compared.
  if (!read) {
    return std::unexpected(Failure{read.error(), {}});
  }
  return verify_parsed(parsed, blake.finish());
}

util::Expected<void, Failure> check_prehashed(const Prehash& prehash, std::string_view signature,
                                              std::string_view public_key) {
  return verify_parsed(TRY(parse_both(signature, public_key)), prehash);
}

}  // namespace signature
