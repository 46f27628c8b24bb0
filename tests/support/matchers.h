#pragma once

#include "util/result.h"

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>

// Matchers for results (`util::Expected`, `std::expected`), so that a check reads as one line:
//   ASSERT_THAT(plan, IsOk());                         // stops the test when it failed
//   EXPECT_THAT(read, IsOkAndHolds(3));
//   EXPECT_THAT(kept, FailsWith(std::errc::file_exists));
//   EXPECT_THAT(swapped, FailsWithText("passo swap falhou"));  // a part of the error's text
// A mismatch shows the error of a result that failed and the value of one that succeeded.
namespace testing_support {

// The text of an error: the text itself, an error code's message, or the display text of an
// error value (its `display()`, else its `message` or `text`).
std::string error_text(const std::string& error);
std::string error_text(const std::error_code& error);
template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.display(); }) {
    return error.display();
  } else if constexpr (requires { error.message; }) {
    return error.message;
  } else {
    return error.text;
  }
}

namespace matchers_detail {

template <class R>
using Result = std::remove_cvref_t<R>;

// The readable name of a type: "install::InstallError::Io".
std::string type_name(const std::type_info& type);

// Describes what a result holds: "failed: …", "succeeded" or "succeeded with …".
template <class T, class E>
void describe(const std::expected<T, E>& result, std::ostream& out) {
  if (!result.has_value()) {
    out << "failed: " << error_text(result.error());
  } else if constexpr (std::is_void_v<T>) {
    out << "succeeded";
  } else {
    out << "succeeded with " << testing::PrintToString(*result);
  }
}

// Results that GoogleTest prints through `util::PrintTo` below: the explanation of a mismatch
// need not repeat what they hold.
template <class R>
constexpr bool kPrinted = false;
template <class T, class E>
constexpr bool kPrinted<util::Expected<T, E>> = true;

// Explains a mismatch: what `result` holds (unless GoogleTest shows it already), then what the
// matcher of its value or error found.
template <class R>
void explain(const R& result, const testing::StringMatchResultListener& inner, testing::MatchResultListener* listener) {
  std::ostringstream out;
  if constexpr (!kPrinted<R>) {
    out << "which ";
    describe(result, out);
  }
  if (!inner.str().empty()) {
    out << (out.tellp() > 0 ? ", " : "") << inner.str();
  }
  *listener << out.str();
}

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& result, testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      return true;
    }
    explain(result, testing::StringMatchResultListener(), listener);
    return false;
  }
  void DescribeTo(std::ostream* out) const { *out << "succeeds"; }
  void DescribeNegationTo(std::ostream* out) const { *out << "fails"; }
};

template <class ValueMatcher>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(ValueMatcher value) : value_(std::move(value)) {}

  template <class R>
  operator testing::Matcher<R>() const {  // NOLINT(google-explicit-constructor)
    return testing::Matcher<R>(new Impl<const R&>(value_));
  }

 private:
  template <class R>
  class Impl : public testing::MatcherInterface<R> {
   public:
    using Value = typename Result<R>::value_type;
    explicit Impl(const ValueMatcher& value) : value_(testing::SafeMatcherCast<const Value&>(value)) {}

    bool MatchAndExplain(R result, testing::MatchResultListener* listener) const override {
      testing::StringMatchResultListener inner;
      const bool matched = result.has_value() && value_.MatchAndExplain(*result, &inner);
      explain(result, inner, listener);
      return matched;
    }
    void DescribeTo(std::ostream* out) const override {
      *out << "succeeds with a value that ";
      value_.DescribeTo(out);
    }
    void DescribeNegationTo(std::ostream* out) const override {
      *out << "fails, or succeeds with a value that ";
      value_.DescribeNegationTo(out);
    }

   private:
    testing::Matcher<const Value&> value_;
  };

  ValueMatcher value_;
};

// Matches an error value whose `is<Kind>()` holds.
template <class Kind>
class IsKindMatcher {
 public:
  template <class E>
  bool MatchAndExplain(const E& error, testing::MatchResultListener* /*listener*/) const {
    return error.template is<Kind>();
  }
  void DescribeTo(std::ostream* out) const { *out << "is an error of kind " << type_name(typeid(Kind)); }
  void DescribeNegationTo(std::ostream* out) const { *out << "is not an error of kind " << type_name(typeid(Kind)); }
};

// Matches an error equal to a given one, described by the given one's text.
template <class Error, class Expected>
class EqualsErrorMatcher : public testing::MatcherInterface<const Error&> {
 public:
  EqualsErrorMatcher(Expected expected, std::string text) : expected_(std::move(expected)), text_(std::move(text)) {}

  bool MatchAndExplain(const Error& error, testing::MatchResultListener* /*listener*/) const override {
    return error == expected_;
  }
  void DescribeTo(std::ostream* out) const override { *out << "is \"" << text_ << '"'; }
  void DescribeNegationTo(std::ostream* out) const override { *out << "is not \"" << text_ << '"'; }

 private:
  Expected expected_;
  std::string text_;
};

// The matcher of an error that `expected` stands for: `expected` itself when it is a matcher;
// when it is an error (or an error condition such as `std::errc::file_exists`), a match of
// equal errors that shows the error's text rather than its bytes.
template <class Error, class Expected>
testing::Matcher<const Error&> matcher_of(const Expected& expected) {
  if constexpr (std::is_same_v<Error, std::string>) {
    return testing::SafeMatcherCast<const Error&>(expected);
  } else if constexpr (std::is_error_condition_enum_v<Expected>) {
    return testing::MakeMatcher(
        new EqualsErrorMatcher<Error, Expected>(expected, std::make_error_condition(expected).message()));
  } else if constexpr (std::is_constructible_v<Error, const Expected&>) {
    Error error(expected);
    std::string text = error_text(error);
    return testing::MakeMatcher(new EqualsErrorMatcher<Error, Error>(std::move(error), std::move(text)));
  } else {
    return testing::SafeMatcherCast<const Error&>(expected);
  }
}

// Matches a failed result whose error, or with `kText` the error's text, matches.
template <class ErrorMatcher, bool kText>
class FailsWithMatcher {
 public:
  explicit FailsWithMatcher(ErrorMatcher error) : error_(std::move(error)) {}

  template <class R>
  operator testing::Matcher<R>() const {  // NOLINT(google-explicit-constructor)
    return testing::Matcher<R>(new Impl<const R&>(error_));
  }

 private:
  template <class R>
  class Impl : public testing::MatcherInterface<R> {
   public:
    using Error = typename Result<R>::error_type;
    using Matched = std::conditional_t<kText, std::string, Error>;
    explicit Impl(const ErrorMatcher& error) : error_(matcher_of<Matched>(error)) {}

    bool MatchAndExplain(R result, testing::MatchResultListener* listener) const override {
      testing::StringMatchResultListener inner;
      bool matched = false;
      if (!result.has_value()) {
        if constexpr (kText) {
          matched = error_.MatchAndExplain(error_text(result.error()), &inner);
        } else {
          matched = error_.MatchAndExplain(result.error(), &inner);
        }
      }
      explain(result, inner, listener);
      return matched;
    }
    void DescribeTo(std::ostream* out) const override {
      *out << (kText ? "fails with a text that " : "fails with an error that ");
      error_.DescribeTo(out);
    }
    void DescribeNegationTo(std::ostream* out) const override {
      *out << (kText ? "succeeds, or fails with a text that " : "succeeds, or fails with an error that ");
      error_.DescribeNegationTo(out);
    }

   private:
    testing::Matcher<const Matched&> error_;
  };

  ErrorMatcher error_;
};

}  // namespace matchers_detail

// A result that succeeded.
inline testing::PolymorphicMatcher<matchers_detail::IsOkMatcher> IsOk() {
  return testing::MakePolymorphicMatcher(matchers_detail::IsOkMatcher());
}

// A result that succeeded with a value that `value` matches (a matcher, or a value to equal).
template <class ValueMatcher>
matchers_detail::IsOkAndHoldsMatcher<ValueMatcher> IsOkAndHolds(ValueMatcher value) {
  return matchers_detail::IsOkAndHoldsMatcher<ValueMatcher>(std::move(value));
}

// A result that failed with an error that `error` matches (a matcher, or an error to equal:
// `FailsWith("missing field `url`")`, `FailsWith(InstallError::cancelled())`).
template <class ErrorMatcher>
matchers_detail::FailsWithMatcher<ErrorMatcher, false> FailsWith(ErrorMatcher error) {
  return matchers_detail::FailsWithMatcher<ErrorMatcher, false>(std::move(error));
}

// An error value of the kind `Kind`, by its `is<Kind>()`: `FailsWith(IsKind<InstallError::Io>())`.
template <class Kind>
testing::PolymorphicMatcher<matchers_detail::IsKindMatcher<Kind>> IsKind() {
  return testing::MakePolymorphicMatcher(matchers_detail::IsKindMatcher<Kind>());
}

// A result that failed with an error whose text (`error_text`) `text` matches: a matcher
// (`StartsWith(…)`, `Eq(…)` for the whole text), or a text that must be a part of it.
template <class TextMatcher, std::enable_if_t<!std::is_convertible_v<TextMatcher, std::string_view>, int> = 0>
matchers_detail::FailsWithMatcher<TextMatcher, true> FailsWithText(TextMatcher text) {
  return matchers_detail::FailsWithMatcher<TextMatcher, true>(std::move(text));
}
inline auto FailsWithText(std::string_view part) { return FailsWithText(testing::HasSubstr(std::string(part))); }

}  // namespace testing_support

namespace util {

// How GoogleTest prints a result: "failed: {error text}", "succeeded" or "succeeded with {value}".
template <class T, class E>
void PrintTo(const Expected<T, E>& result, std::ostream* out) {
  testing_support::matchers_detail::describe(result, *out);
}

}  // namespace util
