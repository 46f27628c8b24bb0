// The body of the connector's GET /health answer: `bravik::detail::parse_health` on any bytes.
// A health record that reads, written back as JSON, reads as the same record.
#include "services/bravik_detail.h"
#include "support/fuzz_support.h"
#include "util/json.h"

using util::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const auto health = bravik::detail::parse_health(text);
  if (!health) {
    return 0;
  }
  FUZZ_CHECK(util::json::parse_strict(text).has_value(), "health read from text the JSON reader refuses");
  Json value = Json::object();
  value["status"] = health->status;
  value["version"] = health->version;
  value["busy"] = health->busy;
  const std::string written = util::json::compact(value);
  const auto again = bravik::detail::parse_health(written);
  FUZZ_CHECK(again && *again == *health, "health written as {} reads back differently", written);
  return 0;
}
