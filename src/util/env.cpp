/*
 * Reads environment variables and works out the user's home folder. The lookup takes HOME through
 * env_value first, and goes to the user database only when that gives nothing and the caller
 * allowed it.
 */
#include "util/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace util {

namespace {

// An entry larger than this is no entry a home folder could be read from.
constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;

std::optional<std::filesystem::path> user_database_home() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the lookup runs again with twice the room. From 16384
    // bytes, six doublings reach 1048576, where a further ERANGE counts as a failure below.
    if (error == ERANGE && size < kMaxEntryBytes) {
      size *= 2;
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::filesystem::path> home_folder(HomeFallback fallback) {
  if (auto home = env_value("HOME")) {
    return std::filesystem::path(std::move(*home));
  }
  if (fallback == HomeFallback::kUserDatabase) {
    return user_database_home();
  }
  return std::nullopt;
}

}  // namespace util
