#include "support/panics.h"

#include "util/panic.h"

#include <mutex>

namespace testing_support {

namespace {

std::mutex recorded_mutex;
std::vector<std::string> recorded;

void record(std::string_view message) noexcept {
  try {
    const std::lock_guard lock(recorded_mutex);
    recorded.emplace_back(message);
  } catch (...) {
    // Out of memory in a test: the expectation on the messages fails instead.
  }
}

}  // namespace

RecordedPanics::RecordedPanics() {
  {
    const std::lock_guard lock(recorded_mutex);
    recorded.clear();
  }
  util::panic::set_reporter(&record);
}

RecordedPanics::~RecordedPanics() { util::panic::set_reporter(nullptr); }

std::vector<std::string> RecordedPanics::messages() const {
  const std::lock_guard lock(recorded_mutex);
  return recorded;
}

}  // namespace testing_support
