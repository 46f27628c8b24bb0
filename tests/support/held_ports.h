#pragma once

#include "support/listener.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace testing_support {

// Every port from `from` to `to` made unbindable for the code under test, whoever holds it:
// this object holds the ones that nothing else holds, and a port some other program holds
// stays taken by that program. So a test of "the first free port" does not depend on what
// else runs on the machine. Move-only; the ports are let go when it is destroyed.
class HeldPorts {
 public:
  HeldPorts(std::uint16_t from, std::uint16_t to);

  // The ports this object holds, in order.
  std::vector<std::uint16_t> ours() const;
  bool holds(std::uint16_t port) const { return held_.contains(port); }

  // Stops holding `port`, which the code under test may then take.
  void release(std::uint16_t port) {
    held_.erase(port);
    released_.insert(port);
  }

  // Takes the ports of the range that another program held, as they come free, until every
  // one not released is held or `patient(limit)` has passed; true when every one is. The range lies among
  // the ports the system hands out for outgoing connections: one that a client of another test
  // used for a moment would come free under the code under test.
  bool take_the_rest(std::chrono::milliseconds limit);

 private:
  std::uint16_t from_ = 0;
  std::uint16_t to_ = 0;
  std::map<std::uint16_t, std::unique_ptr<PortHolder>> held_;
  std::set<std::uint16_t> released_;
};

// The first run of `count` consecutive ports from `from` upward that nothing else holds,
// all held by the returned object; the run's first port in `first`. Fails the running test
// when no such run exists below 65536.
HeldPorts free_run(std::uint16_t from, std::uint16_t count, std::uint16_t& first);

}  // namespace testing_support
