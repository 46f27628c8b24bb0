#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace util {

// `std::expected` that the compiler refuses to see dropped: a result is either handled or
// passed on, never lost to a forgotten check.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Expected(std::expected<T, E> base)  // NOLINT(google-explicit-constructor)
      : std::expected<T, E>(std::move(base)) {}

  // Two results are equal when both hold equal values or equal errors.
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
  }
  // A result equals a value or an `std::unexpected` as `std::expected` would.
  // Debian 12's clang-format cannot lay out a requires clause.
  // clang-format off
  template <class U>
    requires(!std::is_same_v<U, Expected>)
  friend bool operator==(const Expected& a, const U& b) {
    return static_cast<const std::expected<T, E>&>(a) == b;
  }
  // clang-format on
};

namespace detail {

// The value of a result that holds one, moved out; nothing for a result of void.
template <class R>
typename std::remove_cvref_t<R>::value_type take_value(R&& result) {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::move(*result);
  }
}

}  // namespace detail

}  // namespace util

// Evaluates `expr`, a result; on an error returns that error from the enclosing function,
// otherwise gives the value: `plan.app = TRY(fields.string("app"));`.
#define TRY(expr)                                                             \
  __extension__({                                                             \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_.error())); \
    ::util::detail::take_value(std::move(try_result_));                       \
  })
