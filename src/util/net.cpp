/*
 * Opens a listening TCP socket on the loopback address, reads back the port it was given (needed
 * after asking for port 0), and sends on a socket without blocking; failed calls become error
 * values.
 */
#include "util/net.h"

#include "util/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace util {

Expected<UniqueFd, std::error_code> listen_loopback(std::uint16_t port) {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) {
    return std::unexpected(last_error());
  }
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(last_error());
  }
  // Port and address are stored in network byte order: on a little-endian machine htons turns 8080
  // (0x1F90) into 0x901F.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(last_error());
  }
  return fd;
}

Expected<std::uint16_t, std::error_code> bound_port(int fd) {
  sockaddr_in address{};
  // getsockname() reads this as the buffer's size before overwriting it.
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(last_error());
  }
  return ntohs(address.sin_port);
}

Expected<std::size_t, std::error_code> send_some(int fd, std::string_view bytes) {
  return transfer_some([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
}

}  // namespace util
