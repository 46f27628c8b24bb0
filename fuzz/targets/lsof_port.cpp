// The listening port in `lsof -Fn` output: `supervise::detail::parse_lsof_port` on any text,
// against the rule written out here: the first "n" line whose text after its last ":" (the
// whole rest without one) is an optional "+" and a decimal number from 0 to 65535.
#include "services/supervise_detail.h"
#include "support/fuzz_support.h"

#include <cstdint>
#include <optional>

namespace {

std::optional<std::uint16_t> port_of(std::string_view line) {
  if (!line.starts_with('n')) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(1);
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// The first port by the rule. A carriage return ends a line only before a line feed; with
// `lenient`, also at the very end of the text.
std::optional<std::uint16_t> first_port(std::string_view text, bool lenient) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if ((end != std::string_view::npos || lenient) && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (const auto port = port_of(line)) {
      return port;
    }
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const auto port = supervise::detail::parse_lsof_port(text);
  const auto strict = first_port(text, false);
  const auto lenient = first_port(text, true);
  FUZZ_CHECK(port == strict || port == lenient, "{:?} gave port {}, the rule {}", text,
             port ? std::to_string(*port) : "none", strict ? std::to_string(*strict) : "none");
  return 0;
}
