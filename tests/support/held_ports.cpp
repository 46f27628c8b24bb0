/*
 * Holds a range of ports by keeping one listening `PortHolder` per port in `held_`. A port that
 * cannot be bound gets no entry, so `ours()` lists the ones really held. `free_run` builds such
 * objects over successive ranges until one holds its whole range.
 */
#include "support/held_ports.h"

#include "support/timing.h"

#include <gtest/gtest.h>

namespace testing_support {

HeldPorts::HeldPorts(std::uint16_t from, std::uint16_t to) : from_(from), to_(to) {
  // The counter is 32 bits wide because a 16-bit one would wrap after 65535 and the loop would not
  // end when `to` is 65535.
  for (std::uint32_t port = from; port <= to; ++port) {
    auto holder = std::make_unique<PortHolder>(static_cast<std::uint16_t>(port));
    if (holder->holding()) {
      held_.emplace(static_cast<std::uint16_t>(port), std::move(holder));
    }
  }
}

bool HeldPorts::take_the_rest(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        for (std::uint32_t port = from_; port <= to_; ++port) {
          if (held_.contains(static_cast<std::uint16_t>(port)) ||
              released_.contains(static_cast<std::uint16_t>(port))) {
            continue;
          }
          auto holder = std::make_unique<PortHolder>(static_cast<std::uint16_t>(port));
          if (holder->holding()) {
            held_.emplace(static_cast<std::uint16_t>(port), std::move(holder));
          }
        }
        // For ports 100 to 104 the sum must reach 5, for example 4 held and 1 released.
        return held_.size() + released_.size() == std::size_t{to_} - from_ + 1;
      },
      limit);
}

std::vector<std::uint16_t> HeldPorts::ours() const {
  std::vector<std::uint16_t> ports;
  for (const auto& [port, holder] : held_) {
    ports.push_back(port);
  }
  return ports;
}

HeldPorts free_run(std::uint16_t from, std::uint16_t count, std::uint16_t& first) {
  for (std::uint32_t start = from; start + count - 1 <= 65535;) {
    HeldPorts run(static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(start + count - 1));
    const auto ours = run.ours();
    if (ours.size() == count) {
      first = static_cast<std::uint16_t>(start);
      return run;
    }
    // Go on after the first port that another program holds.
    std::uint32_t taken = start;
    // With start 100 and port 102 taken, this stops at 102 and the next run starts at 103.
    while (run.holds(static_cast<std::uint16_t>(taken))) {
      ++taken;
    }
    start = taken + 1;
  }
  ADD_FAILURE() << "no " << count << " consecutive free ports from " << from;
  first = 0;
  // The range from 1 down to 0 is empty, so nothing is held.
  return HeldPorts(1, 0);
}

}  // namespace testing_support
