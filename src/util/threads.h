#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace util {

// Adds up to `count` threads running `body` to `threads`, stopping at the first one the
// system cannot start: fewer may run, or none, and the caller then does the work itself.
template <class Body>
void start_threads(std::vector<std::thread>& threads, std::size_t count, const Body& body) {
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back(body);
    } catch (const std::system_error&) {
      break;
    }
  }
}

}  // namespace util
