#pragma once

#include <string>
#include <vector>

namespace testing_support {

// While it lives, the panics that the layers below error reporting hand to util::panic are
// recorded here instead of going anywhere else. One at a time.
class RecordedPanics {
 public:
  RecordedPanics();
  RecordedPanics(const RecordedPanics&) = delete;
  RecordedPanics& operator=(const RecordedPanics&) = delete;
  ~RecordedPanics();

  // The messages so far, in order. Any thread.
  std::vector<std::string> messages() const;
};

}  // namespace testing_support
