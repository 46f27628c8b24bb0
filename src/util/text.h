#pragma once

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

// Lowercase hexadecimal form of `bytes`, two digits a byte.
std::string hex_lower(std::string_view bytes);

}  // namespace util
