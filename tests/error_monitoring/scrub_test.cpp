#include "error_monitoring/scrub.h"

#include <gtest/gtest.h>

#include <string>

namespace error_monitoring {
namespace {

// 64 hexadecimal digits, as every generated password and token of the launcher.
const std::string kHex64 = "4f3ca1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e";

TEST(Scrub, RemovesSecretsAndKeepsTheRest) {
  struct Case {
    const char* proves;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"DATABASE_URL with its credentials", "DATABASE_URL=postgres://pelto:s3nh4@127.0.0.1:55432/pelto",
       "DATABASE_URL=[removido]"},
      {"the user part of an address", "falha: postgres://pelto:s3nh4@127.0.0.1:55432/pelto recusou",
       "falha: postgres://[removido]@127.0.0.1:55432/pelto recusou"},
      {"a password holding an @", "postgres://u:p@ss@host/db", "postgres://[removido]@host/db"},
      {"a Bearer token", "resposta 401 para Bearer 9f8e7d.a-b", "resposta 401 para Bearer [removido]"},
      {"an authorization header", "authorization: Bearer abc.def-123", "authorization: [removido] [removido]"},
      {"basic credentials", "Authorization: Basic dXNlcjpwYXNz", "Authorization: [removido] [removido]"},
      {"base64 credentials holding +, / and =, whole",
       "recusado: Bearer ab+cd/efGhIjKl0123== e Basic dXNlcjpw+YX/zcw== no proxy",
       "recusado: Bearer [removido] e Basic [removido] no proxy"},
      {"JSON fields named as secrets", R"({"password":"hunter2","pin":"1234","user":"ana"})",
       R"({"password":"[removido]","pin":"[removido]","user":"ana"})"},
      {"a query key", "token=abc123&next=1", "token=[removido]&next=1"},
      {"camel-case and dashed names", "accessToken: abc x-api-key: def admin_pin=1234 senha=x",
       "accessToken: [removido] x-api-key: [removido] admin_pin=[removido] senha=[removido]"},
      {"a cookie", "Cookie: sid=abc", "Cookie: [removido]"},
      {"a JSON Web Token, full stop kept", "sessão eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl.",
       "sessão [removido]."},
      {"pasted .env lines lose their whole values",
       "JWT_SECRET=abc def\nSARN_URL=http://127.0.0.1:3000\n  export TOKEN_X=\"q w\"\r\n",
       "JWT_SECRET=[removido]\nSARN_URL=[removido]\n  export TOKEN_X=[removido]\r\n"},
      {"an environment assignment inside a sentence", "saiu com PELTO_LAUNCHER_TOKEN=abc e mais",
       "saiu com PELTO_LAUNCHER_TOKEN=[removido] e mais"},
      {"a generated hex secret", "token gerado " + kHex64 + " ok", "token gerado [removido] ok"},
      {"checksums too: over-removal before a leak",
       "checksum não confere (esperado " + kHex64 + ", obtido " + kHex64 + ")",
       "checksum não confere (esperado [removido], obtido [removido])"},
      {"a long mixed token", "chave AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcd fim", "chave [removido] fim"},
      {"an e-mail address", "código enviado para ana.souza+loja@exemplo.com.br.", "código enviado para [removido]."},
      {"an international phone number", "WhatsApp +55 11 91234-5678 falhou", "WhatsApp [removido] falhou"},
      {"a national phone number", "contato (11) 91234-5678", "contato [removido]"},
      {"ordinary numbers stay", "porta 55432, pid 12345, resposta maior que 16777216 bytes",
       "porta 55432, pid 12345, resposta maior que 16777216 bytes"},
      {"a step failure stays", "passo swap falhou: código Some(1): sem saída de erro 0xdeadbeef",
       "passo swap falhou: código Some(1): sem saída de erro 0xdeadbeef"},
      {"words next to secret names stay", R"(password authentication failed for user "pelto"; spinning: 3; key: valor)",
       R"(password authentication failed for user "pelto"; spinning: 3; key: valor)"},
      {"a path through the secrets folder stays",
       "/home/ana/.local/share/pelto/secrets/postgres-superuser: Permission denied",
       "/home/ana/.local/share/pelto/secrets/postgres-superuser: Permission denied"},
      {"an address without a user part stays", "GET https://api.example.com/me/catalog falhou",
       "GET https://api.example.com/me/catalog falhou"},
  };
  for (const auto& c : cases) {
    const std::string once = scrub(c.input);
    EXPECT_EQ(once, c.expected) << c.proves;
    EXPECT_EQ(scrub(once), once) << c.proves << ": a scrubbed text is left as it is";
  }
}

}  // namespace
}  // namespace error_monitoring
