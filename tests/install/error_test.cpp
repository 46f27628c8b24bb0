/*
 * Pins the display text of the listed InstallError kinds and the length and alphabet of what
 * random_hex returns.
 */
#include "install/error.h"
#include "install/secret.h"

#include <gtest/gtest.h>

namespace {

using install::InstallError;

TEST(InstallError, DisplaysEachKindWithItsFixedText) {
  struct Case {
    InstallError error;
    const char* text;
  };
  // Some(1) is not built by the error: step sets its two arguments into a fixed frame and takes
  // the second one over as it is.
  const Case cases[] = {
      {InstallError::io("No such file or directory"), "erro de arquivo: No such file or directory"},
      {InstallError::Checksum{"ab", "cd"}, "checksum não confere (esperado ab, obtido cd)"},
      {InstallError::Signature{"chave errada"}, "assinatura inválida: chave errada"},
      {InstallError::ScriptPath{"../x.js", "caminho não pode subir de diretório"},
       "caminho de script recusado (../x.js): caminho não pode subir de diretório"},
      {InstallError::InvalidApp{"Pelto"}, "nome de aplicativo inválido: Pelto"},
      {InstallError::HealthcheckNotLoopback{"http://example.com/"},
       "healthcheck fora de loopback: http://example.com/"},
      {InstallError::step("migrate", "código Some(1): boom"), "passo migrate falhou: código Some(1): boom"},
      {InstallError::cancelled(), "cancelado pelo usuário"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(RandomHex, GivesTwoLowercaseHexDigitsPerByte) {
  // 32 random bytes come out equal twice with a chance of 1 in 2^256, so the comparison of a and b
  // does not fail by accident.
  const auto a = install::secret::random_hex(32).value();
  const auto b = install::secret::random_hex(32).value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // Zero bytes is a valid request that gives an empty string, not an error.
  EXPECT_EQ(install::secret::random_hex(0).value(), "");
}

}  // namespace
