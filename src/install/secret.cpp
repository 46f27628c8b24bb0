/*
 * Fills a buffer from the system's random generator and returns it as hex text, or the error.
 */
#include "install/secret.h"

#include "util/text.h"

#include <sys/random.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace install::secret {

Result<std::string> random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled`.
    const ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(
          InstallError::step("random_hex", fmt::format("gerador do sistema indisponível: {}", std::strerror(errno))));
    }
    filled += static_cast<std::size_t>(got);
  }
  return util::hex_lower(bytes);
}

}  // namespace install::secret
