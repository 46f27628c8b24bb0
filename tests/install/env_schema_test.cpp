/*
 * Checks the table of settings that can be edited for an app, and its JSON form. schema_of gives
 * an app's fields in a fixed order, is_editable tells whether a key belongs to the app, and
 * to_json and append_json turn a field into JSON. The JSON is compared as whole text, so a new
 * label or help text in the table has to be changed here too.
 */
#include "install/env_schema.h"

#include "util/json.h"

#include <gtest/gtest.h>

namespace {

using install::env_schema::is_editable;
using install::env_schema::schema_of;

TEST(EnvSchema, IsEditableOnlyForTheAppsOwnKeys) {
  struct Case {
    const char* app;
    const char* key;
    bool expected;
  };
  // The answer depends on the pair: PORT belongs to pelto-sarn but not to pelto-bravik, and
  // SARN_URL the other way round. Case counts, so port is refused, and the unknown and the empty
  // app get false.
  const Case cases[] = {
      {"pelto-sarn", "TRUST_PROXY", true}, {"pelto-sarn", "PORT", true},        {"pelto-sarn", "NODE_ENV", true},
      {"pelto-bravik", "SARN_URL", true},  {"pelto-quillet", "SARN_URL", true}, {"pelto-quillet", "PORT", true},
      {"pelto-sarn", "SARN_URL", false},   {"pelto-sarn", "port", false},       {"pelto-sarn", "DATABASE_URL", false},
      {"pelto-bravik", "PORT", false},     {"pelto-node", "PORT", false},       {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_editable(c.app, c.key), c.expected) << c.app << " " << c.key;
  }
}

TEST(EnvSchema, ListsEachAppsFieldsInTableOrder) {
  struct Case {
    const char* app;
    std::vector<std::string_view> keys;
  };
  const Case cases[] = {
      {"pelto-bravik", {"SARN_URL"}},
      {"pelto-sarn", {"PORT", "NODE_ENV", "TRUST_PROXY"}},
      {"pelto-quillet", {"SARN_URL", "PORT"}},
      {"pelto-postgres", {}},
  };
  for (const auto& c : cases) {
    // These views are compared after the loop, so the key text has to outlive whatever schema_of
    // returned.
    std::vector<std::string_view> keys;
    for (const auto& field : schema_of(c.app)) {
      keys.push_back(field.key);
    }
    EXPECT_EQ(keys, c.keys) << c.app;
  }
}

TEST(EnvSchema, FieldJsonIsFlatWithKindAndOptionsLast) {
  const auto sarn = schema_of("pelto-sarn");
  ASSERT_EQ(sarn.size(), 3U);
  // Defaults are strings whatever the kind, 8080 and false included, and options appears only for
  // the choice field.
  EXPECT_EQ(util::json::compact(install::env_schema::to_json(sarn[0])),
            R"({"key":"PORT","label":"Porta","help":"Em que porta o app atende nesta máquina. Mudar exige parar e )"
            R"(iniciar de novo.","default":"8080","kind":"number"})");
  EXPECT_EQ(util::json::compact(install::env_schema::to_json(sarn[1])),
            R"({"key":"NODE_ENV","label":"Ambiente","help":"Numa loja em operação, use production.",)"
            R"("default":"development","kind":"choice","options":["development","production","test"]})");
  EXPECT_EQ(util::json::compact(install::env_schema::to_json(sarn[2])),
            R"({"key":"TRUST_PROXY","label":"Atrás de proxy","help":"Ligue SÓ se houver um proxy à frente que você )"
            R"(controla. Ligado sem proxy, um cliente pode forjar o próprio IP e escapar do limite de requisições.",)"
            R"("default":"false","kind":"boolean"})");

  const auto bravik = schema_of("pelto-bravik");
  ASSERT_EQ(bravik.size(), 1U);
  EXPECT_EQ(util::json::compact(install::env_schema::to_json(bravik[0])),
            R"({"key":"SARN_URL","label":"Endereço do sarn","help":"Onde está o pelto-sarn desta rede. O bravik se )"
            R"(anuncia a ele para ser cadastrado no quillet. Mudar exige reiniciar.","default":"","kind":"text"})");
}

TEST(EnvSchema, FieldKeysFollowTheKeysOfTheRecordThatCarriesThem) {
  util::json::Json record = util::json::Json::object();
  record["app"] = "pelto-quillet";
  const auto quillet = schema_of("pelto-quillet");
  ASSERT_EQ(quillet.size(), 2U);
  // Adds the field's keys to the object as it stands: app, set before, stays first, and value, set
  // after, comes last. The expected text depends on that insertion order, so an object that sorted
  // its keys would fail here.
  install::env_schema::append_json(quillet[0], record);
  record["value"] = "http://192.168.0.10:8080";
  EXPECT_EQ(util::json::compact(record),
            R"({"app":"pelto-quillet","key":"SARN_URL","label":"Endereço do pelto-sarn","help":"Onde este app )"
            R"(procura o sarn. É preenchido sozinho na instalação com o endereço desta máquina na rede. Mexa só se o )"
            R"(sarn mudou de lugar. Tem de ser o endereço da REDE e não 127.0.0.1: quem abre a tela é o navegador de )"
            R"(outra máquina da loja, e o loopback só serviria a esta.","default":"","kind":"text",)"
            R"("value":"http://192.168.0.10:8080"})");
  // The same key has its own default per app: 3000 here, 8080 for pelto-sarn, with the same help
  // text.
  EXPECT_EQ(quillet[1].default_value, "3000");
  EXPECT_EQ(quillet[1].help, "Em que porta o app atende nesta máquina. Mudar exige parar e iniciar de novo.");
}

}  // namespace
