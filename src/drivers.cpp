#include "drivers.h"

#include "util/fd.h"
#include "util/files.h"
#include "util/text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace drivers {

namespace fs = std::filesystem;
using install::InstallError;

namespace {

constexpr std::size_t kMaxNameBytes = 64;
constexpr std::string_view kManifest = "driver.json";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Without '.' or '/', an id or target can only be one plain folder name.
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '-'; }

bool is_version_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// The emptiness test must come first, since front() on an empty view is undefined. Refusing a
// leading '.' keeps out "." and "..", which the version's character set would otherwise let
// through. 64 bytes pass, 65 do not.
template <class Allowed>
bool valid_name(std::string_view name, Allowed allowed) {
  return !name.empty() && name.size() <= kMaxNameBytes && name.front() != '.' && std::ranges::all_of(name, allowed);
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string hex_upper(std::string_view bytes) {
  std::string hex = util::hex_lower(bytes);
  // Lowercase letters lie 32 above uppercase ones in ASCII, so 'a' (97) becomes 'A' (65); digits
  // stay as they are.
  std::ranges::transform(hex, hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  return hex;
}

// Hashes in chunks of 64 KiB, so memory use does not grow with the file.
install::Result<std::string> sha256_upper(const fs::path& file) {
  // O_NONBLOCK: a FIFO among the package's files must not hang the listing waiting for a writer.
  util::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd) {
    return install::fail(InstallError::io(util::last_error()));
  }
  const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return install::fail(InstallError::io("SHA-256 indisponível"));
  }
  auto chunk = std::make_unique<char[]>(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.get(), 64 * 1024);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; the same read is simply tried
      // again.
      if (errno == EINTR) {
        continue;
      }
      return install::fail(InstallError::io(util::last_error()));
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(ctx.get(), chunk.get(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_upper(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// `prefix` is the relative path of `folder` below the base, empty or ending in a separator.
install::Result<void> list_into(const fs::path& folder, const std::string& prefix, nlohmann::json::object_t& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A failed open or increment sets `ec` and ends the loop just as the last entry does; the test
  // after the loop tells the two apart.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string relative = prefix + entry.path().filename().native();
    // A separate code, so that looking up an entry's type does not overwrite the iterator's own
    // state in `ec`.
    std::error_code type_ec;
    const bool is_folder = entry.is_directory(type_ec);
    if (type_ec) {
      return install::fail(InstallError::io(type_ec));
    }
    if (is_folder) {
      if (auto listed = list_into(entry.path(), relative + "/", files); !listed) {
        return listed;
      }
      continue;
    }
    std::string key = util::utf8_lossy(relative);
    std::ranges::replace(key, '\\', '/');
    // Only the manifest at the base is left out, since it holds this listing and could not contain
    // its own hash. A "lib/driver.json" is listed like any other file.
    if (key == kManifest) {
      continue;
    }
    auto hash = sha256_upper(entry.path());
    if (!hash) {
      return install::fail(std::move(hash.error()));
    }
    files[key] = std::move(*hash);
  }
  if (ec) {
    return install::fail(InstallError::io(ec));
  }
  return {};
}

}  // namespace

std::optional<Package> parse(std::string_view package, std::string_view target) {
  const auto at = package.find('@');
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view id = package.substr(0, at);
  const std::string_view version = package.substr(at + 1);
  if (!valid_name(id, is_name_char) || !valid_name(version, is_version_char) || !valid_name(target, is_name_char)) {
    return std::nullopt;
  }
  return Package{std::string(id), std::string(version), std::string(target)};
}

std::optional<fs::path> driver_dir(const fs::path& connector_dir, std::string_view package, std::string_view target) {
  const auto names = parse(package, target);
  if (!names) {
    return std::nullopt;
  }
  return connector_dir / "drivers" / names->id / names->version / names->target;
}

// The manifest is what marks a package as installed: a folder without it does not count. Invalid
// names and file system errors also answer false.
bool is_installed(const fs::path& connector_dir, std::string_view package, std::string_view target) {
  const auto folder = driver_dir(connector_dir, package, target);
  if (!folder) {
    return false;
  }
  std::error_code ec;
  return fs::is_regular_file(*folder / kManifest, ec);
}

install::Result<void> listar(const fs::path& base, const fs::path& folder, nlohmann::json::object_t& files) {
  // Both with a final separator, so "x/" and "x" name the same folder and the base itself
  // is the relative path ".".
  const fs::path relative = (folder / "").lexically_normal().lexically_relative((base / "").lexically_normal());
  // With base "/p" and folder "/p/lib" the prefix is "lib/", giving keys such as "lib/x.so"; with
  // the base itself it stays empty.
  std::string prefix;
  if (!relative.empty() && relative != ".") {
    prefix = relative.native();
    if (prefix.back() != '/') {
      prefix += '/';
    }
  }
  return list_into(folder, prefix, files);
}

}  // namespace drivers
