#pragma once

#include "util/fd.h"
#include "util/result.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

namespace util {

// A close-on-exec TCP socket listening on 127.0.0.1 at `port` (0: a port the system picks),
// bound the way servers bind (SO_REUSEADDR: a port left in TIME_WAIT can be taken, one that
// something listens on cannot).
Expected<UniqueFd, std::error_code> listen_loopback(std::uint16_t port);

// The local port a bound socket has.
Expected<std::uint16_t, std::error_code> bound_port(int fd);

// One send() of up to `bytes.size()` bytes on the socket `fd` without waiting; returns how
// many went out (0 when the socket's buffer is full). A peer that is gone fails with EPIPE or
// ECONNRESET, never with SIGPIPE.
Expected<std::size_t, std::error_code> send_some(int fd, std::string_view bytes);

}  // namespace util
