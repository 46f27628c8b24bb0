/*
 * Takes loopback ports by listening on them; a `PortHolder` whose port could not be taken keeps an
 * empty `fd_`.
 */
#include "support/listener.h"

#include "util/net.h"

#include <gtest/gtest.h>

#include <memory>

namespace testing_support {

PortHolder::PortHolder(std::uint16_t port) {
  if (auto fd = util::listen_loopback(port)) {
    fd_ = std::move(*fd);
  }
}

std::vector<std::unique_ptr<PortHolder>> hold_ports(std::uint16_t from, std::uint16_t to) {
  std::vector<std::unique_ptr<PortHolder>> held;
  for (std::uint32_t port = from; port <= to; ++port) {
    held.push_back(std::make_unique<PortHolder>(static_cast<std::uint16_t>(port)));
    // The expectation does not stop the loop, and the failed holder stays in the list, so index i
    // still means port `from` + i.
    EXPECT_TRUE(held.back()->holding()) << "port " << port << " is taken by another program";
  }
  return held;
}

}  // namespace testing_support
