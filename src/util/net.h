#pragma once

#include "util/fd.h"

#include <cstdint>
#include <expected>
#include <system_error>

namespace util {

// A close-on-exec TCP socket listening on 127.0.0.1 at `port` (0: a port the system picks),
// bound the way servers bind (SO_REUSEADDR: a port left in TIME_WAIT can be taken, one that
// something listens on cannot).
std::expected<UniqueFd, std::error_code> listen_loopback(std::uint16_t port);

// The local port a bound socket has.
std::expected<std::uint16_t, std::error_code> bound_port(int fd);

}  // namespace util
