#include "util/text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace util {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::array<char, 3> kReplacement = {'\xEF', '\xBF', '\xBD'};

// Eight bytes of ASCII at `p`.
bool ascii_word(const unsigned char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);
  return (word & kHighBits) == 0;
}

// What a lead byte asks of the bytes after it: `need` continuation bytes, the first of them
// from `lo` to `hi` (which rules out overlong forms, surrogates and code points past U+10FFFF),
// the others from 0x80 to 0xBF.
struct Lead {
  unsigned need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> leads{};
  for (unsigned c = 0xC2; c <= 0xF4; ++c) {
    Lead& lead = leads[c];
    lead.need = c <= 0xDF ? 1 : c <= 0xEF ? 2 : 3;
    lead.lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    lead.hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  }
  return leads;
}();

// Length of the well-formed UTF-8 sequence of more than one byte that starts at `p` (its lead
// byte at least 0x80), `left` bytes being readable; 0 when it is not one, `*bad` then holding
// how many bytes form the maximal invalid prefix to replace.
inline std::size_t multibyte_sequence(const unsigned char* p, std::size_t left, std::size_t* bad) {
  const Lead& lead = kLeads[p[0]];
  if (lead.need == 0) {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= lead.need; ++i) {
    if (i >= left || p[i] < (i == 1 ? lead.lo : 0x80) || p[i] > (i == 1 ? lead.hi : 0xBF)) {
      *bad = i;
      return 0;
    }
  }
  return lead.need + 1;
}

// What a byte that stands alone gives: itself when it is ASCII, U+FFFD when it can start no
// sequence (a continuation byte, 0xC0, 0xC1, 0xF5 and above). As the low bytes of a
// little-endian word and a width, so that writing it takes no branch on which of the two it is.
struct Single {
  std::array<std::uint32_t, 256> word{};
  std::array<std::uint8_t, 256> width{};
};

constexpr Single kSingles = [] {
  static_assert(std::endian::native == std::endian::little);
  Single singles;
  for (unsigned c = 0; c < 256; ++c) {
    singles.word[c] = c < 0x80 ? c : 0xBDBFEF;  // U+FFFD is EF BF BD
    singles.width[c] = c < 0x80 ? 1 : 3;
  }
  return singles;
}();

// True for the bytes that may start a sequence of two to four bytes.
bool lead_byte(unsigned char c) { return static_cast<unsigned>(c - 0xC2) <= 0xF4 - 0xC2; }

// Decodes `size` bytes at `in` into `out`, which has room for three bytes per input byte and
// one more, and returns how many it wrote. Runs of ASCII, the usual case, go eight bytes at a
// time. Bytes that stand alone are written from a table, and a sequence with four bytes
// readable is judged from its lead byte's table entry, both without branches on the bytes
// themselves, so that text full of invalid bytes does not pay a mispredicted branch for each.
std::size_t decode_lossy(const unsigned char* in, std::size_t size, char* out) {
  const unsigned char* p = in;
  const unsigned char* const end = in + size;
  char* o = out;
  while (p < end) {
    while (end - p >= 8 && ascii_word(p)) {
      std::memcpy(o, p, 8);
      p += 8;
      o += 8;
    }
    if (p == end) {
      break;
    }
    const unsigned char c = *p;
    if (!lead_byte(c)) {
      std::memcpy(o, &kSingles.word[c], 4);
      o += kSingles.width[c];
      ++p;
      continue;
    }
    if (end - p >= 4) {
      // Whole when its `need` continuation bytes are all in range; otherwise U+FFFD replaces
      // the lead and the continuation bytes that were (the maximal invalid prefix).
      const Lead& lead = kLeads[c];
      const unsigned ok1 = (p[1] >= lead.lo) & (p[1] <= lead.hi);
      const unsigned ok2 = ok1 & (lead.need >= 2) & ((p[2] & 0xC0) == 0x80);
      const unsigned ok3 = ok2 & (lead.need >= 3) & ((p[3] & 0xC0) == 0x80);
      const unsigned in_range = ok1 + ok2 + ok3;
      const bool whole = in_range == lead.need;
      std::uint32_t bytes = 0;
      std::memcpy(&bytes, p, 4);
      const std::uint32_t word = whole ? bytes : kSingles.word[0x80];
      std::memcpy(o, &word, 4);
      o += whole ? lead.need + 1 : 3;
      p += whole ? lead.need + 1 : in_range + 1;
      continue;
    }
    std::size_t bad = 0;
    if (const std::size_t length = multibyte_sequence(p, static_cast<std::size_t>(end - p), &bad); length != 0) {
      std::memcpy(o, p, length);
      p += length;
      o += length;
    } else {
      std::memcpy(o, kReplacement.data(), kReplacement.size());
      p += bad;
      o += kReplacement.size();
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
    while (end - p >= 8 && ascii_word(p)) {
      p += 8;
    }
    if (p == end) {
      break;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = multibyte_sequence(p, static_cast<std::size_t>(end - p), &bad);
    if (length == 0) {
      return false;
    }
    p += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  // Each byte gives at most three; the decoder may write one byte past its last.
  std::string out;
  out.resize_and_overwrite(bytes.size() * 3 + 1, [&](char* buffer, std::size_t) {
    return decode_lossy(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), buffer);
  });
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

std::string hex_lower(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto byte = static_cast<std::uint8_t>(ch);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace util
