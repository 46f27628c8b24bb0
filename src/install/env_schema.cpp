/*
 * Looks up an app's editable keys by scanning the constant `SCHEMAS` table, and writes a field as
 * JSON by adding keys to an object that the caller owns.
 */
#include "install/env_schema.h"

#include <algorithm>
#include <string>

namespace install::env_schema {

using util::json::Json;

namespace {

std::string_view tag_name(FieldKind::Tag tag) {
  switch (tag) {
    case FieldKind::Tag::text:
      return "text";
    case FieldKind::Tag::number:
      return "number";
    case FieldKind::Tag::boolean:
      return "boolean";
    case FieldKind::Tag::choice:
      return "choice";
  }
  // An enum variable can hold a value outside its enumerators; such a tag is written as "text".
  return "text";
}

}  // namespace

std::vector<EnvField> schema_of(std::string_view app) {
  std::vector<EnvField> fields;
  for (const auto& row : SCHEMAS) {
    if (row.app == app) {
      // The copy holds views into constant data, so the result stays valid after the call.
      fields.push_back(row.field);
    }
  }
  return fields;
}

bool is_editable(std::string_view app, std::string_view key) {
  // Both parts must match because apps share keys: "PORT" is editable for "pelto-sarn" but not for
  // "pelto-bravik".
  return std::ranges::any_of(SCHEMAS, [&](const SchemaRow& row) { return row.app == app && row.field.key == key; });
}

void append_json(const FieldKind& kind, Json& object) {
  object["kind"] = tag_name(kind.tag);
  if (kind.tag != FieldKind::Tag::choice) {
    return;
  }
  Json options = Json::array();
  for (const auto option : kind.options) {
    options.push_back(option);
  }
  object["options"] = std::move(options);
}

void append_json(const EnvField& field, Json& object) {
  object["key"] = field.key;
  object["label"] = field.label;
  object["help"] = field.help;
  object["default"] = field.default_value;
  append_json(field.kind, object);
}

Json to_json(const EnvField& field) {
  Json object = Json::object();
  append_json(field, object);
  return object;
}

}  // namespace install::env_schema
