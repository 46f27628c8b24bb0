/*
 * Parses JSON text strictly, prints it, and reads typed fields out of objects with error texts
 * ready for the caller. `parse_strict` is the way in from text, and `read_object_file` puts a file
 * read in front of it. A `Fields` is a view over one parsed object: its typed readers look keys up
 * through `find` and take their errors from `missing` or `wrong_type`, which apply the caller's
 * wording when there is one. The `Json` must outlive the `Fields` made from it.
 */
#include "util/json.h"

#include "util/files.h"
#include "util/result.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace util::json {

namespace {

// Thrown from the parser callback, because returning false there would only drop the value and let
// the parse go on. It is no `Json::exception`, so it gets a catch and a text of its own.
struct DuplicateKey {
  std::string key;
};

}  // namespace

Expected<Json, std::string> parse_strict(std::string_view text) {
  // The parser takes a NUL byte for the end of the input, so text after one would go unread;
  // JSON has no place for a raw NUL anywhere.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // Counted from 1: a NUL at index 0 is reported as byte 1.
    return std::unexpected(fmt::format("parse error at byte {}: a NUL byte is not JSON", nul + 1));
  }
  // One set of keys for each object still open, the innermost last. `{"a":{"a":1}}` therefore
  // passes, while `{"a":1,"a":2}` stops at the second `a`.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  const Json::parser_callback_t check_keys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) {
          throw DuplicateKey{key};
        }
        break;
      }
      default:
        break;
    }
    // True keeps the value; false would remove it from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check_keys);
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// All failures come back alike, so a caller cannot tell an absent file from a malformed one.
std::optional<Json> read_object_file(const std::filesystem::path& path) {
  const auto text = read_file(path, kOwnSmallFile);
  if (!text) {
    return std::nullopt;
  }
  auto value = parse_strict(*text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return std::move(*value);
}

// Texts that are not UTF-8 (paths, program output) are written with U+FFFD rather than failing.
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// An indent of -1 selects the one-line form; `false` leaves non-ASCII characters as they are
// instead of escaping them.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      // `dump` writes 1.0 as `1.0`, so the message shows why the number was not taken for an
      // integer.
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

// The parser stores an integer without a minus sign as unsigned, and one above 2^64-1 as floating
// point, which fails here. A `Json` built in code from a signed `int` is refused too, even when
// its value is positive.
std::optional<std::uint64_t> as_u64(const Json& value) {
  if (!value.is_number_unsigned()) {
    return std::nullopt;
  }
  return value.get<std::uint64_t>();
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_type(const Json& value, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} at field `{}`", describe(value), expected, key);
}

Expected<Fields, std::string> Fields::of(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected an object", describe(value)));
  }
  return Fields(&value, nullptr);
}

Fields Fields::of_arguments(const Json& value, FieldError word) {
  // Static because the `Fields` keeps a pointer to it after this call returns.
  static const Json kNoKeys = Json::object();
  return Fields(value.is_object() ? &value : &kNoKeys, std::move(word));
}

std::string Fields::missing(std::string_view key) const {
  return word_ ? word_(key, missing_field(key)) : missing_field(key);
}

std::string Fields::wrong_type(const Json& value, std::string_view expected, std::string_view key) const {
  if (!word_) {
    return invalid_type(value, expected, key);
  }
  // `word_` receives the key on its own, so this message leaves out the `at field` ending that
  // `invalid_type` adds.
  return word_(key, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::string Fields::refused(std::string_view key, std::string_view message) const {
  return word_ ? word_(key, message) : std::string(message);
}

// The pointer leads into the object itself and holds only while that object is neither changed nor
// destroyed. `ordered_json` searches its keys one by one, so the cost grows with their number.
const Json* Fields::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Expected<std::string, std::string> Fields::string(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    return std::unexpected(missing(key));
  }
  if (!value->is_string()) {
    return std::unexpected(wrong_type(*value, "a string", key));
  }
  return value->get<std::string>();
}

Expected<std::optional<std::string>, std::string> Fields::optional_string(std::string_view key) const {
  const Json* value = find(key);
  // Null counts as absent here, whereas the other optional readers hand it to a reader that
  // refuses it.
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  if (!value->is_string()) {
    return std::unexpected(wrong_type(*value, "a string or null", key));
  }
  return value->get<std::string>();
}

Expected<std::uint64_t, std::string> Fields::u64(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    return std::unexpected(missing(key));
  }
  const auto number = as_u64(*value);
  if (!number) {
    return std::unexpected(wrong_type(*value, "an unsigned 64-bit integer", key));
  }
  return *number;
}

Expected<std::optional<std::uint64_t>, std::string> Fields::optional_u64(std::string_view key) const {
  if (!has(key)) {
    return std::nullopt;
  }
  return TRY(u64(key));
}

Expected<bool, std::string> Fields::boolean(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    return std::unexpected(missing(key));
  }
  if (!value->is_boolean()) {
    return std::unexpected(wrong_type(*value, "a boolean", key));
  }
  return value->get<bool>();
}

Expected<std::optional<bool>, std::string> Fields::optional_boolean(std::string_view key) const {
  if (!has(key)) {
    return std::nullopt;
  }
  return TRY(boolean(key));
}

Expected<std::vector<std::string>, std::string> Fields::string_list(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    return std::unexpected(missing(key));
  }
  if (!value->is_array()) {
    return std::unexpected(wrong_type(*value, "a sequence of strings", key));
  }
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    // One bad item refuses the whole list, and the error names the list's key, not the position:
    // by default `["a",5]` under `args` gives "invalid type: integer `5`, expected a string at
    // field `args`".
    if (!item.is_string()) {
      return std::unexpected(wrong_type(item, "a string", key));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Expected<std::optional<std::vector<std::string>>, std::string> Fields::optional_string_list(
    std::string_view key) const {
  if (!has(key)) {
    return std::nullopt;
  }
  return TRY(string_list(key));
}

Expected<std::vector<std::pair<std::string, std::string>>, std::string> Fields::string_map(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    return std::unexpected(missing(key));
  }
  if (!value->is_object()) {
    return std::unexpected(wrong_type(*value, "a map of strings", key));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(value->size());
  for (const auto& [name, item] : value->items()) {
    if (!item.is_string()) {
      return std::unexpected(wrong_type(item, "a string", key));
    }
    pairs.emplace_back(name, item.get<std::string>());
  }
  // Sorts by the bytes of the names: `{"b":"1","a":"2"}` gives `a` first, and `Z` comes before
  // `a`. Names are unique within an object, so the values do not decide the order.
  std::ranges::sort(pairs);
  return pairs;
}

}  // namespace util::json
