#pragma once

#include "util/fd.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace testing_support {

// A TCP socket listening on 127.0.0.1 at a given port for its lifetime, to hold that port.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);

  // False when the port could not be taken (something else holds it).
  bool holding() const { return static_cast<bool>(fd_); }

 private:
  util::UniqueFd fd_;
};

// Holds every port from `from` to `to`; a port that cannot be taken fails the running test.
std::vector<std::unique_ptr<PortHolder>> hold_ports(std::uint16_t from, std::uint16_t to);

}  // namespace testing_support
