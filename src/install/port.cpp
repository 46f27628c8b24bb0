#include "install/port.h"

#include "util/fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>

namespace install::port {

namespace {

constexpr std::uint32_t kCandidates = 20;

// Binds and listens the way a server would (with SO_REUSEADDR, so a port left in TIME_WAIT
// counts as free while one that something listens on does not).
bool can_listen(std::uint16_t port) {
  util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) {
    return false;
  }
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  return ::listen(fd.get(), 1) == 0;
}

}  // namespace

Result<std::uint16_t> find_free_port(std::uint16_t first) {
  const std::uint32_t last = std::min<std::uint32_t>(std::uint32_t{first} + kCandidates - 1, 65535);
  for (std::uint32_t candidate = first; candidate <= last; ++candidate) {
    if (candidate != 0 && can_listen(static_cast<std::uint16_t>(candidate))) {
      return static_cast<std::uint16_t>(candidate);
    }
  }
  return fail(InstallError::step("initdb", fmt::format("nenhuma porta livre entre {} e {}", first, last)));
}

}  // namespace install::port
