/*
 * Checks the text helpers: lossy UTF-8 decoding and validation, trimming, hex output, line
 * splitting and unsigned parsing. Most tests walk a table of inputs and expected results. The
 * decoder is also compared with a slow reference built here on random strings: encode() turns a
 * code point into bytes, encodes_a_scalar() reads bytes back through it, and reference_lossy()
 * uses both to decide what to keep and what to replace.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal for the stray 0xFF is split in two because a hex escape takes as many hex digits
  // as follow it, so an adjoining b would become part of the escape.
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
    // Replacement turns invalid bytes into valid ones, so the output equals the input exactly when
    // the input was valid.
    EXPECT_EQ(util::is_valid_utf8(c.input), c.input == c.expected);
  }
}

// UTF-8 from its definition, to hold the decoder against without repeating its rules: the
// encoding of a scalar value (U+0000 to U+10FFFF but for the surrogates).
std::string encode(char32_t value) {
  std::string out;
  const auto put = [&](unsigned bits) { out += static_cast<char>(bits); };
  if (value < 0x80) {
    put(value);
  } else if (value < 0x800) {
    // U+00E9, for example, gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    put(0xC0 | (value >> 6));
    put(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    put(0xE0 | (value >> 12));
    put(0x80 | ((value >> 6) & 0x3F));
    put(0x80 | (value & 0x3F));
  } else {
    put(0xF0 | (value >> 18));
    put(0x80 | ((value >> 12) & 0x3F));
    put(0x80 | ((value >> 6) & 0x3F));
    put(0x80 | (value & 0x3F));
  }
  return out;
}

bool scalar(char32_t value) { return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF); }

// True when `bytes` are the encoding of a scalar value: read by the bit pattern alone, then
// encoded again, which rules out overlong forms.
bool encodes_a_scalar(std::string_view bytes) {
  // Needs at least one byte; reference_lossy() passes one to four.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // The count of leading one bits is the sequence length: 0xE2 is 11100010, so three bytes. A
  // continuation byte counts one, which the next check refuses since no multi-byte sequence has
  // length one.
  const auto length = lead < 0x80 ? 1 : std::countl_one(lead);
  if (static_cast<std::size_t>(length) != bytes.size() || (lead >= 0x80 && length == 1)) {
    return false;
  }
  // Keeps only the payload bits of the lead byte: for length 3 the mask is 0x0F, so 0xE2 leaves 2.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (const char c : bytes.substr(1)) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      return false;
    }
    value = (value << 6) | (static_cast<unsigned char>(c) & 0x3F);
  }
  // C0 AF reads as 0x2F, which encodes as a single byte, so the comparison fails.
  return scalar(value) && encode(value) == bytes;
}

// The decoder the slow way: at each place, the bytes that encode a scalar value stay;
// otherwise U+FFFD replaces the longest run of bytes that begins some encoding, or one byte.
std::string reference_lossy(std::string_view bytes) {
  // Built once, on the first call, since it visits every scalar value above ASCII. It holds only
  // proper prefixes, so entries are one to three bytes long. No prefix comes from a surrogate or
  // an overlong form.
  static const std::unordered_set<std::string> beginnings = [] {
    std::unordered_set<std::string> out;
    for (char32_t value = 0x80; value <= 0x10FFFF; ++value) {
      if (scalar(value)) {
        const std::string encoded = encode(value);
        for (std::size_t n = 1; n < encoded.size(); ++n) {
          out.insert(encoded.substr(0, n));
        }
      }
    }
    return out;
  }();
  const std::string fffd = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    std::size_t whole = 0;
    for (std::size_t n = 1; n <= 4 && n <= rest.size() && whole == 0; ++n) {
      whole = encodes_a_scalar(rest.substr(0, n)) ? n : 0;
    }
    if (whole != 0) {
      out += rest.substr(0, whole);
      i += whole;
      continue;
    }
    // Starting from one guarantees progress even on a byte that begins nothing. For E2 82 x the
    // two-byte prefix is found and the three-byte one is not, so one U+FFFD covers both bytes and
    // x is kept. ED A0 is in no encoding, so ED is replaced alone.
    std::size_t begun = 1;
    for (std::size_t n = 2; n <= 3 && n <= rest.size(); ++n) {
      begun = beginnings.contains(std::string(rest.substr(0, n))) ? n : begun;
    }
    out += fffd;
    i += begun;
  }
  return out;
}

TEST(Utf8Lossy, AgreesWithAByteByByteDecoderAndDecodesInPieces) {
  // Runs of ASCII long enough for the eight-byte steps, broken by bytes of every kind.
  std::mt19937 generator(7);
  const unsigned char specials[] = {0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED,
                                    0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x8F};
  // The generator has a fixed seed, so a failing round comes back on the next run.
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int length = static_cast<int>(generator() % 40);
    for (int i = 0; i < length; ++i) {
      // Half of the picks give a lowercase letter, a quarter a listed special and a quarter an
      // arbitrary byte.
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
    // Running up to and including the size flushes the last piece. Cutting at bytes from 0xC0 up
    // is harmless because they never continue a sequence, so none, whole or truncated, spans a
    // cut.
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
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // be empty.
  EXPECT_EQ(util::hex_lower(std::string("\x00\x0f\xab", 3)), "000fab");
}

TEST(SplitLines, CutsAtLineFeedsAndDropsACarriageReturnBeforeThem) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> expected;
  };
  // A final line feed ends a line without opening another, so "\n" is one empty line while empty
  // text has none. A carriage return inside a line stays, but one at the very end of the text is
  // dropped.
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
  // An empty result means refusal. Leading zeros are accepted, 65535 is the last value that fits,
  // and signs, spaces, exponents and digits outside ASCII are refused.
  const Case cases[] = {
      {"0", 0},    {"5432", 5432}, {"005433", 5433}, {"65535", 65535}, {"65536", {}}, {"99999999999999999999", {}},
      {"", {}},    {"+1", {}},     {"-1", {}},       {" 1", {}},       {"1 ", {}},    {"0x10", {}},
      {"1e3", {}}, {"1.0", {}},    {"١", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::parse_unsigned<std::uint16_t>(c.text), c.expected) << c.text;
  }
  // The same limit at 64 bits, where an accumulator of that width would wrap to zero on the second
  // value.
  EXPECT_EQ(util::parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(util::parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
