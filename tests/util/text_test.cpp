#include "util/text.h"

#include <gtest/gtest.h>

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

}  // namespace
