#pragma once

#include "util/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace util::json {

// Objects keep their keys in insertion order, so writers emit the order of the records' tables.
using Json = nlohmann::ordered_json;

// Parses one JSON value with nothing but white space after it. Refuses a syntax error,
// invalid UTF-8, a NUL byte anywhere, trailing text, and a key given twice in any object
// ("duplicate field `{}`"). The error is a text meant for the caller's message.
Expected<Json, std::string> parse_strict(std::string_view text);

// The JSON object held by the file at `path`, read with `parse_strict`; nothing when the
// file is missing, unreadable, not a regular file (a link in its place included), larger
// than 1 MiB, not valid JSON or not an object. For the launcher's own small files, whose
// readers never fail.
std::optional<Json> read_object_file(const std::filesystem::path& path);

// The value of `value`, or null when it is absent: how records write their optional fields.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Two-space indented form, one key a line, no line feed at the end.
std::string pretty(const Json& value);

// Form with no spaces and no line breaks.
std::string compact(const Json& value);

// The value's kind for error texts: "null", "a boolean", "integer `5`", "a string", ...
std::string describe(const Json& value);

// A JSON unsigned integer read under the strict rule: only an integer from 0 to 2^64-1
// written without fraction or exponent passes (not 1.0, 1e3, -1 or "1").
std::optional<std::uint64_t> as_u64(const Json& value);

// Words the error about field `key` from the reader's own message about its value: "missing
// field `{key}`", "invalid type: {found}, expected {what}" or a record reader's text.
using FieldError = std::function<std::string(std::string_view key, std::string_view message)>;

// Reads the fields of one JSON object by key. Missing required keys read as
// "missing field `{}`"; values of the wrong type as "invalid type: {}, expected {} at field `{}`";
// a record's own error as it is. Optional readers take a missing key (and, for texts, null) as
// absent.
class Fields {
 public:
  // Refuses a value that is not an object.
  static Expected<Fields, std::string> of(const Json& value);
  // The fields of a call's arguments, each error worded by `word`: a value that is not an object
  // reads as an object without keys, so its first required field is the one missing.
  static Fields of_arguments(const Json& value, FieldError word);

  // The value of `key`, or nullptr when the object has no such key.
  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  Expected<std::string, std::string> string(std::string_view key) const;
  Expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  Expected<std::uint64_t, std::string> u64(std::string_view key) const;
  // Missing: absent. Present: must pass `as_u64` (null is refused).
  Expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
  Expected<bool, std::string> boolean(std::string_view key) const;
  Expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  Expected<std::vector<std::string>, std::string> string_list(std::string_view key) const;
  Expected<std::optional<std::vector<std::string>>, std::string> optional_string_list(std::string_view key) const;
  // An object whose values are all strings, as pairs in key order: the order in which an object's
  // keys were written is not kept by every sender, so nothing may depend on it.
  Expected<std::vector<std::pair<std::string, std::string>>, std::string> string_map(std::string_view key) const;

  // The record that `read` (a record's reader: value in, the record or its error text out) makes
  // of the value of `key`.
  template <class Read>
  auto record(std::string_view key, Read read) const
      -> Expected<typename std::invoke_result_t<Read, const Json&>::value_type, std::string> {
    const Json* value = find(key);
    if (value == nullptr) {
      return std::unexpected(missing(key));
    }
    auto record = read(*value);
    if (!record) {
      return std::unexpected(refused(key, record.error()));
    }
    return std::move(*record);
  }

  const Json& object() const { return *object_; }

 private:
  Fields(const Json* object, FieldError word) : object_(object), word_(std::move(word)) {}

  std::string missing(std::string_view key) const;
  std::string wrong_type(const Json& value, std::string_view expected, std::string_view key) const;
  std::string refused(std::string_view key, std::string_view message) const;

  const Json* object_;
  FieldError word_;  // empty: the texts above
};

std::string missing_field(std::string_view key);
std::string invalid_type(const Json& value, std::string_view expected, std::string_view key);

}  // namespace util::json
