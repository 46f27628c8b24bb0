#pragma once

// Parts of a driver install that tests reach on their own. Only tests include this.

#include "drivers.h"

namespace drivers::detail {

// The last step of `install`: renames `staging` to `installed`. An installed copy is first
// renamed to `aside` (a leftover there removed before) and removed once the new folder is in
// place; when the second rename fails it is renamed back. Without an installed copy, a copy
// already in `aside` is treated the same way. Errors: `Io`; `staging` then stays.
install::Result<void> swap_in(const std::filesystem::path& staging, const std::filesystem::path& installed,
                              const std::filesystem::path& aside);

}  // namespace drivers::detail
