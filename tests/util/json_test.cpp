/*
 * Feeds short JSON texts to the parsing, field reading and writing helpers and compares values and
 * exact error messages. The wording matters here: messages name the field concerned, and a caller
 * may supply a function that rewords them. To put results of different types into one table, the
 * shown() overloads turn a read into plain text, with "!" in front of an error. The writing tests
 * compare whole output strings, so key order, indentation and the missing final line feed are all
 * part of the check.
 */
#include "util/json.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

namespace {

using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;
using util::json::Json;

TEST(ParseStrict, RefusesDuplicateKeysTrailingTextAndBadUtf8) {
  struct Case {
    std::string text;
    const char* error_contains;  // nullptr: accepted
  };
  // The two strings with a NUL carry explicit lengths. In the longer one the first object takes 7
  // bytes, the NUL 1, the second object 7 and " x" 2, which makes 17; without the length the
  // literal would shrink to a valid object and be accepted.
  const Case cases[] = {
      {R"({"a":1,"b":[1,{"c":2}]})", nullptr},
      {"  {\"a\":1}\n\t ", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":{"x":1,"x":1}})", "duplicate field `x`"},
      {R"([{"k":1},{"k":2}])", nullptr},  // the same key in sibling objects is fine
      {R"({"a":1} x)", "parse error"},
      {R"({"a":1}{})", "parse error"},
      {"{\"a\":\"\xff\"}", "parse error"},
      // The parser would stop at the NUL and never see what follows it.
      {std::string("{\"a\":1}\0{\"a\":2} x", 17), "parse error"},
      {std::string("\0", 1), "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    const auto parsed = util::json::parse_strict(c.text);
    if (c.error_contains == nullptr) {
      EXPECT_THAT(parsed, IsOk()) << c.text;
    } else {
      EXPECT_THAT(parsed, FailsWithText(c.error_contains)) << c.text;
    }
  }
}

TEST(AsU64, AcceptsOnlyPlainUnsignedIntegers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // The bounds sit side by side: 2^64 - 1 is the largest value that fits, and one more gives
  // nullopt instead of wrapping round. 1.0 and 1e3 are whole numbers in value but are written as
  // floating point, so they are refused as well.
  const Case cases[] = {
      {"0", 0},
      {"600000", 600000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::json::as_u64(Json::parse(c.text)), c.expected) << c.text;
  }
}

TEST(Fields, NamesTheFieldInItsErrors) {
  const auto value = Json::parse(R"({"s":"x","n":5,"l":["a",1],"z":null})");
  const auto fields = util::json::Fields::of(value).value();
  EXPECT_EQ(fields.string("s").value(), "x");
  EXPECT_THAT(fields.string("missing"), FailsWith("missing field `missing`"));
  EXPECT_THAT(fields.string("n"), FailsWith("invalid type: integer `5`, expected a string at field `n`"));
  // Null and missing are not the same for the two optional readers: a null text reads as absent,
  // while a null number is an error and just a missing one reads as absent.
  EXPECT_EQ(fields.optional_string("z").value(), std::nullopt);
  EXPECT_EQ(fields.optional_u64("missing").value(), std::nullopt);
  EXPECT_FALSE(fields.optional_u64("z").has_value());
  // One element that is no string, the 1, makes the whole list fail; the good element is not
  // returned alone.
  EXPECT_FALSE(fields.string_list("l").has_value());
  EXPECT_FALSE(util::json::Fields::of(Json::parse("[]")).has_value());
}

// A read's value as text ("a=1 b=2" for a map), or "!" and its error.
std::string shown(const std::expected<std::string, std::string>& read) { return read ? *read : "!" + read.error(); }

// Entries are joined in the order the result holds them, so the text shows that order too.
std::string shown(const std::expected<std::vector<std::pair<std::string, std::string>>, std::string>& read) {
  if (!read) {
    return "!" + read.error();
  }
  std::string text;
  for (const auto& [key, value] : *read) {
    // The space goes before an entry once there is text already: "a=1" first, then " b=2".
    text += (text.empty() ? "" : " ") + key + "=" + value;
  }
  return text;
}

// A record reader: the text field `x` of an object.
std::expected<std::string, std::string> read_x(const Json& value) {
  // A value that is no object fails here, and its error is passed on unchanged. The table below
  // relies on that to tell a record's own error from one about the field that holds it.
  const auto fields = util::json::Fields::of(value);
  if (!fields) {
    return std::unexpected(fields.error());
  }
  return fields->string("x");
}

TEST(Fields, ReadsMapsRecordsAndWordedArguments) {
  using util::json::Fields;
  const auto value = Json::parse(R"({"m":{"b":"2","a":"1"},"bad":{"a":1},"n":5,"r":{"x":"y"}})");
  const auto fields = Fields::of(value).value();
  // Puts the key in front of the message: `n` with "invalid type: integer `5`, expected a string"
  // becomes "`n`: invalid type: integer `5`, expected a string". The plain reader would add "at
  // field `n`" at the end, which would name the field twice.
  const util::json::FieldError word = [](std::string_view key, std::string_view message) {
    return "`" + std::string(key) + "`: " + std::string(message);
  };
  // Unlike Fields::of, this gives the fields directly instead of a result to check. Null or a list
  // counts as having no keys, so the mistake surfaces when a field is read, as a missing field in
  // the caller's wording.
  const auto worded = Fields::of_arguments(value, word);
  struct Case {
    const char* what;
    std::string read;
    const char* expected;
  };
  // The reads run while the table is being built; the loop below just compares texts. The map is
  // written with "b" before "a" in the source, so "a=1 b=2" shows that string_map sorts by key.
  const Case cases[] = {
      {"a map comes in key order", shown(fields.string_map("m")), "a=1 b=2"},
      {"an empty map", shown(Fields::of(Json::parse(R"({"m":{}})")).value().string_map("m")), ""},
      {"a map value that is no string", shown(fields.string_map("bad")),
       "!invalid type: integer `1`, expected a string at field `bad`"},
      {"a map that is no object", shown(fields.string_map("n")),
       "!invalid type: integer `5`, expected a map of strings at field `n`"},
      {"a missing map", shown(fields.string_map("none")), "!missing field `none`"},
      {"a record", shown(fields.record("r", read_x)), "y"},
      {"a record's own error as it is", shown(fields.record("n", read_x)),
       "!invalid type: integer `5`, expected an object"},
      {"a missing record", shown(fields.record("none", read_x)), "!missing field `none`"},
      {"worded arguments read as any fields", shown(worded.string_map("m")), "a=1 b=2"},
      {"worded: a missing field", shown(worded.string("none")), "!`none`: missing field `none`"},
      {"worded: a wrong type, the field named once", shown(worded.string("n")),
       "!`n`: invalid type: integer `5`, expected a string"},
      {"worded: a value inside a map", shown(worded.string_map("bad")),
       "!`bad`: invalid type: integer `1`, expected a string"},
      {"worded: a record's own error", shown(worded.record("n", read_x)),
       "!`n`: invalid type: integer `5`, expected an object"},
      {"arguments that are null have no keys", shown(Fields::of_arguments(Json(nullptr), word).string("s")),
       "!`s`: missing field `s`"},
      {"arguments that are a list have no keys", shown(Fields::of_arguments(Json::array({1}), word).string("s")),
       "!`s`: missing field `s`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read, c.expected) << c.what;
  }
}

TEST(Writers, KeepKeyOrderAndWriteNoFinalLineFeed) {
  // The keys go in as z, a, m, n, which is not alphabetical, so a writer or container that sorted
  // them would change both outputs.
  Json object = Json::object();
  object["z"] = 1;
  object["a"] = Json::array({"x"});
  object["m"] = Json::array();
  object["n"] = nullptr;
  // An array with elements is spread over lines, while an empty one stays "[]" on its own line.
  EXPECT_EQ(util::json::pretty(object), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\"\n  ],\n  \"m\": [],\n  \"n\": null\n}");
  EXPECT_EQ(util::json::compact(object), R"({"z":1,"a":["x"],"m":[],"n":null})");
}

TEST(OrNull, WritesAnAbsentValueAsNull) {
  Json object = Json::object();
  // Text and number go through the same helper; the empty optional must leave its key in place
  // with null, not drop it.
  object["id"] = util::json::or_null(std::optional<std::string>("rel-9"));
  object["none"] = util::json::or_null(std::optional<std::string>());
  object["count"] = util::json::or_null(std::optional<std::uint64_t>(3));
  EXPECT_EQ(util::json::compact(object), R"({"id":"rel-9","none":null,"count":3})");
}

}  // namespace
