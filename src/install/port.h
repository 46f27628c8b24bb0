#pragma once

#include "install/error.h"

#include <cstdint>

namespace install::port {

// The first of up to 20 ports from `first` upward (never past 65535; port 0, which would let
// the system pick any port, is not a candidate) on which a TCP listener can be bound on
// 127.0.0.1 right now. The listener is closed again at once, so another program may take
// the port before the caller binds it. Errors: `Step` "initdb", "nenhuma porta livre entre
// {} e {}" with `first` and the last candidate. Any thread; does not block.
Result<std::uint16_t> find_free_port(std::uint16_t first);

}  // namespace install::port
