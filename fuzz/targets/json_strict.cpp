// The strict JSON reader every record reader is built on: `util::json::parse_strict` on any
// bytes. A value it accepts came from UTF-8 text, and the launcher's two writers (compact and
// pretty) turn it into text that reads back as the same value. The field readers of
// `util::json::Fields` run over every key of an accepted object.
#include "support/fuzz_support.h"
#include "util/json.h"
#include "util/text.h"

using util::json::Json;

namespace {

// Every typed reader on every key: none may fail other than with an error value.
void read_every_field(const Json& value) {
  const auto fields = util::json::Fields::of(value);
  FUZZ_CHECK(fields.has_value() == value.is_object(), "Fields::of and is_object disagree");
  if (!fields) {
    return;
  }
  for (const auto& [key, item] : value.items()) {
    FUZZ_CHECK(fields->has(key), "key {} not found by Fields", key);
    const auto text = fields->string(key);
    FUZZ_CHECK(text.has_value() == item.is_string(), "string reader and the value's type disagree at {}", key);
    const auto number = fields->u64(key);
    FUZZ_CHECK(number.has_value() == item.is_number_unsigned(), "u64 reader accepts {} at {}",
               util::json::describe(item), key);
    (void)fields->optional_string(key);
    (void)fields->optional_u64(key);
    (void)fields->boolean(key);
    (void)fields->optional_boolean(key);
    (void)fields->string_list(key);
    (void)fields->optional_string_list(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);

  // The lossy decoder always gives UTF-8, and leaves UTF-8 as it is.
  const std::string lossy = util::utf8_lossy(text);
  FUZZ_CHECK(util::is_valid_utf8(lossy), "utf8_lossy gave invalid UTF-8");
  FUZZ_CHECK(!util::is_valid_utf8(text) || lossy == text, "utf8_lossy changed valid UTF-8");

  const auto value = util::json::parse_strict(text);
  if (!value) {
    FUZZ_CHECK(!value.error().empty(), "empty refusal text");
    return 0;
  }
  FUZZ_CHECK(util::is_valid_utf8(text), "accepted text that is not UTF-8");

  for (const std::string& written : {util::json::compact(*value), util::json::pretty(*value)}) {
    const auto again = util::json::parse_strict(written);
    FUZZ_CHECK(again.has_value(), "written form {} does not read: {}", written, again.error());
    FUZZ_CHECK(*again == *value, "written form {} reads as another value", written);
  }
  read_every_field(*value);
  return 0;
}
