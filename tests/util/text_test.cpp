#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"ação", "ação"},
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xE2\x82", fffd},                       // truncated three-byte sequence
      {"\xE2\x82x", fffd + "x"},                // truncated, then ASCII
      {"\xC0\xAF", fffd + fffd},                // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},     // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // four-byte sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf8_lossy(c.input), c.expected);
    EXPECT_EQ(util::is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Trim, RemovesSurroundingAsciiWhiteSpace) {
  EXPECT_EQ(util::trim(" \t1.4.0\r\n"), "1.4.0");
  EXPECT_EQ(util::trim(" \n "), "");
  EXPECT_EQ(util::hex_lower(std::string("\x00\x0f\xab", 3)), "000fab");
}

TEST(SplitLines, CutsAtLineFeedsAndDropsACarriageReturnBeforeThem) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n\r", {"a\rb", ""}},
      {"\n", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::split_lines(c.text), c.expected) << c.text;
  }
}

TEST(ParseUnsigned, TakesDecimalDigitsThatFitTheType) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"0", 0},    {"5432", 5432}, {"005433", 5433}, {"65535", 65535}, {"65536", {}}, {"99999999999999999999", {}},
      {"", {}},    {"+1", {}},     {"-1", {}},       {" 1", {}},       {"1 ", {}},    {"0x10", {}},
      {"1e3", {}}, {"1.0", {}},    {"١", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::parse_unsigned<std::uint16_t>(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(util::parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(util::parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
