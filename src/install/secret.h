#pragma once

#include "install/error.h"

#include <cstddef>
#include <string>

namespace install::secret {

// `n` bytes from the operating system's random generator as 2n lowercase hex characters.
// Fails with `Step` ("random_hex") when the generator is unavailable; never returns less.
Result<std::string> random_hex(std::size_t n);

}  // namespace install::secret
