#pragma once

#include <utility>

namespace util {

// Runs a clean-up when the scope ends, on every path out of it (early returns and exceptions
// included), unless `disarm` was called first:
//
//   ArmedScopeGuard remove_staging([&] { fs::remove_all(staging, ignored); });
//   TRY(place(staging));
//   remove_staging.disarm();
//
// The clean-up must not throw. Neither copied nor moved: it belongs to the scope that made it.
template <class Callback>
class [[nodiscard]] ArmedScopeGuard {
 public:
  explicit ArmedScopeGuard(Callback callback) : callback_(std::move(callback)) {}
  ArmedScopeGuard(const ArmedScopeGuard&) = delete;
  ArmedScopeGuard& operator=(const ArmedScopeGuard&) = delete;
  ~ArmedScopeGuard() {
    if (armed_) {
      callback_();
    }
  }

  // The clean-up will not run.
  void disarm() { armed_ = false; }

 private:
  Callback callback_;
  bool armed_ = true;
};

}  // namespace util
