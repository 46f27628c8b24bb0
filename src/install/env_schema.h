#pragma once

#include "util/json.h"

#include <span>
#include <string_view>
#include <vector>

// The fixed table of the `.env` keys that the user may edit per app in the settings dialog.
// All of it is constant program data; every function here is pure and thread-safe.
namespace install::env_schema {

// How the UI edits a value. `options` is used by `choice` only and is empty otherwise.
struct FieldKind {
  enum class Tag { text, number, boolean, choice };

  Tag tag = Tag::text;
  std::span<const std::string_view> options{};
};

// One editable key of an app.
struct EnvField {
  std::string_view key;
  std::string_view label;          // the field's label in the settings dialog
  std::string_view help;           // the help text under the field
  std::string_view default_value;  // shown when the file has none; may be empty
  FieldKind kind;
};

// One row of `SCHEMAS`: an editable key of `app`.
struct SchemaRow {
  std::string_view app;
  EnvField field;
};

inline constexpr std::string_view kNodeEnvOptions[] = {"development", "production", "test"};

// The editable fields per app, each app's rows in the order the dialog shows them. An app
// without rows has no editable fields.
inline constexpr SchemaRow SCHEMAS[] = {
    {"pelto-bravik",
     {"SARN_URL",
      "Endereço do sarn",
      "Onde está o pelto-sarn desta rede. O bravik se anuncia a ele para ser cadastrado no quillet. Mudar exige "
      "reiniciar.",
      "",
      {FieldKind::Tag::text}}},
    {"pelto-sarn",
     {"PORT",
      "Porta",
      "Em que porta o app atende nesta máquina. Mudar exige parar e iniciar de novo.",
      "8080",
      {FieldKind::Tag::number}}},
    {"pelto-sarn",
     {"NODE_ENV",
      "Ambiente",
      "Numa loja em operação, use production.",
      "development",
      {FieldKind::Tag::choice, kNodeEnvOptions}}},
    {"pelto-sarn",
     {"TRUST_PROXY",
      "Atrás de proxy",
      "Ligue SÓ se houver um proxy à frente que você controla. Ligado sem proxy, um cliente pode forjar o próprio IP "
      "e escapar do limite de requisições.",
      "false",
      {FieldKind::Tag::boolean}}},
    {"pelto-quillet",
     {"SARN_URL",
      "Endereço do pelto-sarn",
      "Onde este app procura o sarn. É preenchido sozinho na instalação com o endereço desta máquina na rede. Mexa "
      "só se o sarn mudou de lugar. Tem de ser o endereço da REDE e não 127.0.0.1: quem abre a tela é o navegador "
      "de outra máquina da loja, e o loopback só serviria a esta.",
      "",
      {FieldKind::Tag::text}}},
    {"pelto-quillet",
     {"PORT",
      "Porta",
      "Em que porta o app atende nesta máquina. Mudar exige parar e iniciar de novo.",
      "3000",
      {FieldKind::Tag::number}}},
};

// The schema of `app`: its rows of `SCHEMAS` in table order; empty for an app without rows.
std::vector<EnvField> schema_of(std::string_view app);

// True when `app` has a row with exactly `key` (case-sensitive).
bool is_editable(std::string_view app, std::string_view key);

// Appends the kind's keys to `object`, flattened: "kind" ("text", "number", "boolean" or
// "choice") and, for a choice only, "options" with the option texts.
void append_json(const FieldKind& kind, util::json::Json& object);

// Appends the field's keys to `object`, flattened into the record that carries it: "key",
// "label", "help", "default", then the kind's keys.
void append_json(const EnvField& field, util::json::Json& object);

// The field alone as one JSON object, keys as `append_json` writes them.
util::json::Json to_json(const EnvField& field);

}  // namespace install::env_schema
