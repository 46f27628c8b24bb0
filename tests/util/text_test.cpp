#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>
#include <random>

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
      {"a\xff"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},                        // truncated three-byte sequence
      {"\xE2\x82x", fffd + "x"},                 // truncated, then ASCII
      {"\xC0\xAF", fffd + fffd},                 // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},      // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf8_lossy(c.input), c.expected);
    EXPECT_EQ(util::is_valid_utf8(c.input), c.input == c.expected);
  }
}

// A decoder written the slow way, byte by byte, to hold the fast one against.
std::string reference_lossy(std::string_view bytes) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char c = b(i);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      out += fffd;
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k <= need && i + k < bytes.size() && b(i + k) >= (k == 1 ? lo : 0x80) && b(i + k) <= (k == 1 ? hi : 0xBF)) {
      ++k;
    }
    if (k > need) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += fffd;
      i += k;
    }
  }
  return out;
}

TEST(Utf8Lossy, AgreesWithAByteByByteDecoderAndDecodesInPieces) {
  // Runs of ASCII long enough for the eight-byte steps, broken by bytes of every kind.
  std::mt19937 generator(7);
  const unsigned char specials[] = {0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED,
                                    0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x8F};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int length = static_cast<int>(generator() % 40);
    for (int i = 0; i < length; ++i) {
      const auto pick = generator() % 4;
      bytes += static_cast<char>(pick == 0   ? specials[generator() % std::size(specials)]
                                 : pick == 1 ? static_cast<unsigned char>(generator())
                                             : static_cast<unsigned char>('a' + generator() % 26));
    }
    const std::string expected = reference_lossy(bytes);
    ASSERT_EQ(util::utf8_lossy(bytes), expected) << testing::PrintToString(bytes);
    ASSERT_EQ(util::is_valid_utf8(bytes), expected == bytes);
    // Cut before each lead byte, the pieces decode as the whole.
    std::string pieces;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= bytes.size(); ++i) {
      if (i == bytes.size() || static_cast<unsigned char>(bytes[i]) >= 0xC0) {
        pieces += util::utf8_lossy(std::string_view(bytes).substr(start, i - start));
        start = i;
      }
    }
    ASSERT_EQ(pieces, expected) << testing::PrintToString(bytes);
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
