/*
 * Checks files against an expected SHA-256 or a minisign signature and turns failures into an
 * InstallError. The digest path streams the file through a Sha256, which goes from create through
 * any number of update calls to a single finish, and then compares the hexadecimal text. Signature
 * checks are left to the signature layer; only its failures are translated here.
 */
#include "install/verify.h"

#include "util/files.h"
#include "util/text.h"

#include <openssl/evp.h>

#include <functional>
#include <utility>

namespace install::verify {

namespace {

// Feeds the file to `consume` in chunks. Errors: `Io`.
Result<void> stream_file(const std::filesystem::path& path, const std::function<void(std::string_view)>& consume) {
  if (auto read = util::stream_file(path, consume); !read) {
    return fail(InstallError::io(read.error()));
  }
  return {};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // An expected digest with a trailing newline has 65 characters against 64 and fails here.
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, so the result does not depend on the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string hex(std::string_view bytes) { return util::hex_lower(bytes); }

Result<Sha256> Sha256::create() {
  Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // OpenSSL returns 1 on success; the null test comes first so that the init is not called without
  // a context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(InstallError::io("SHA-256 indisponível"));
  }
  return Sha256(std::move(ctx));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Sets length to 32 for SHA-256, which gives 64 characters; the buffer has room for OpenSSL's
  // largest digest.
  EVP_DigestFinal_ex(ctx_.get(), digest, &length);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  Sha256 sha = TRY(Sha256::create());
  TRY(stream_file(path, [&](std::string_view bytes) { sha.update(bytes); }));
  return sha.finish();
}

Result<void> match_sha256(std::string got, std::string_view expected) {
  if (!equal_ignoring_ascii_case(got, expected)) {
    return fail(InstallError::Checksum{std::string(expected), std::move(got)});
  }
  return {};
}

Result<void> check_sha256(const std::filesystem::path& path, std::string_view expected) {
  return match_sha256(TRY(sha256_file(path)), expected);
}

namespace {

Result<void> with_install_errors(util::Expected<void, signature::Failure> checked) {
  if (checked) {
    return {};
  }
  // A set error code means the file could not be read, which says nothing about its signature, so
  // it becomes Io rather than Signature.
  if (checked.error().unreadable) {
    return fail(InstallError::io(checked.error().unreadable));
  }
  return fail(InstallError::Signature{std::move(checked.error().refused)});
}

}  // namespace

Result<void> check_signature(const std::filesystem::path& path, std::string_view signature,
                             std::string_view public_key) {
  return with_install_errors(signature::check_file(path, signature, public_key));
}

Result<void> check_prehashed_signature(const Prehash& prehash, std::string_view signature,
                                       std::string_view public_key) {
  return with_install_errors(signature::check_prehashed(prehash, signature, public_key));
}

}  // namespace install::verify
