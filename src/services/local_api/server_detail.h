#pragma once

// What tests reach of the server's event loops on their own.

#include "services/local_api/server.h"

#include <cstddef>

namespace local_api::detail {

// Hands event loop `loop` (counted from 0, below `ServerOptions::loops`) the request that another
// loop sends when the server has gone past its bound while this loop held connections whose
// request head is incomplete, as if the other loop had just accepted one. Returns once the loop
// has taken the request up: whatever it closes for it is closed before it reads anything that
// arrives after the return. Any thread but the loop's own.
void ask_to_shed_incomplete(Server& server, std::size_t loop);

}  // namespace local_api::detail
