#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid sequence with U+FFFD. Bytes cut
// into pieces before lead bytes decode piece by piece the same as whole. Valid input is
// copied as it is; the result of invalid input may keep spare capacity (up to three bytes per
// input byte).
std::string utf8_lossy(std::string_view bytes);

// `text` without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// The lines of `text` split at line feeds, each without a carriage return at its end; a final
// line feed does not start another line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The number that `digits` writes in decimal: one or more ASCII digits and nothing else (no
// sign, no blank, no prefix; leading zeros allowed), whose value fits `T`. Nothing otherwise.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  T value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// Lowercase hexadecimal form of `bytes`, two digits a byte.
std::string hex_lower(std::string_view bytes);

}  // namespace util
