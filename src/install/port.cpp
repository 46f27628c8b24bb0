/*
 * Probes loopback ports upward, opening a listener on one candidate after another until one opens.
 */
#include "install/port.h"

#include "util/net.h"

#include <fmt/format.h>

#include <algorithm>

namespace install::port {

namespace {

constexpr std::uint32_t kCandidates = 20;

}  // namespace

Result<std::uint16_t> find_free_port(std::uint16_t first) {
  // Computed in 32 bits so neither the sum nor the loop counter wraps: 65530 gives 65549, capped
  // to 65535.
  const std::uint32_t last = std::min<std::uint32_t>(std::uint32_t{first} + kCandidates - 1, 65535);
  for (std::uint32_t candidate = first; candidate <= last; ++candidate) {
    if (candidate != 0 && util::listen_loopback(static_cast<std::uint16_t>(candidate)).has_value()) {
      return static_cast<std::uint16_t>(candidate);
    }
  }
  return fail(InstallError::step("initdb", fmt::format("nenhuma porta livre entre {} e {}", first, last)));
}

}  // namespace install::port
