/*
 * Pins the decision behind an automatic update as tables of inputs and expected answers. Version
 * text goes through `versao`, the parsed values are compared, and `decidir` weighs the switches,
 * both versions and the readings into one `Verdict`, which `veredito` and `to_json` then turn into
 * a flag with a reason text. Each step takes its input as arguments, so the tests share no state
 * and can run in any order. The ordering table parses both of its sides, so it also depends on the
 * parsing being right.
 */
#include "auto_update.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using auto_update::Leitura;
using auto_update::Verdict;
using auto_update::Versao;

// The fourth field tells a release from a pre-release apart from the text, because "1.2.3-" is a
// pre-release with empty text and would otherwise equal "1.2.3".
Versao release(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  return {major, minor, patch, true, ""};
}
// `text` is what follows the first dash, without the dash and without any `+` part.
Versao pre(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string text) {
  return {major, minor, patch, false, std::move(text)};
}

TEST(Versao, ReadsTheVersionText) {
  struct Case {
    std::string text;
    // Nothing means that the text must be refused as a whole, with no partly read version.
    std::optional<Versao> expected;
  };
  // Leading lower-case `v`s are dropped and the text is cut at `+` before it is split, so
  // "1.2+x.3" leaves "1.2", which has too few numbers. Just the first dash separates, which keeps
  // "rc-1" whole. Numbers are unsigned 64-bit: 18446744073709551615 is the highest that fits, and
  // one more is refused instead of wrapping to 0.
  const Case cases[] = {
      {"1.2.3", release(1, 2, 3)},
      {"v1.2.3", release(1, 2, 3)},
      {"vvv1.2.3", release(1, 2, 3)},
      {"1.2.3+build.5", release(1, 2, 3)},
      {"1.2.3-beta.1+x", pre(1, 2, 3, "beta.1")},
      {"1.2.3-rc-1", pre(1, 2, 3, "rc-1")},
      {"1.2.3-", pre(1, 2, 3, "")},
      {"001.02.0003", release(1, 2, 3)},
      {"18446744073709551615.0.0", release(18446744073709551615u, 0, 0)},
      {"1.2+x.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.x", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_update::versao(c.text), c.expected) << c.text;
  }
}

TEST(Versao, OrdersNumbersThenReleaseThenPreReleaseBytes) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Numbers compare by value, so 10 is above 9, but pre-release text compares byte by byte:
  // "rc.10" is below "rc.9" because '1' is below '9'. The bytes count as unsigned, which puts 0xC3
  // (195) above 'z' (122); as signed chars the order would flip.
  const Case cases[] = {
      {"1.2.9", "1.2.10"},           {"1.9.9", "1.10.0"},        {"1.99.99", "2.0.0"},  {"1.2.3-rc.1", "1.2.3"},
      {"1.2.3-rc.10", "1.2.3-rc.9"}, {"1.2.3-rc", "1.2.3-rc.1"}, {"1.2.3-", "1.2.3-a"}, {"1.2.3-B", "1.2.3-a"},
      {"1.2.3-z", "1.2.3-\xC3\xA1"}, {"1.2.3-zzz", "1.2.4-a"},
  };
  for (const auto& c : cases) {
    // `value()` throws on text that does not parse, so a mistyped row fails instead of comparing
    // two empty optionals.
    const Versao lower = auto_update::versao(c.lower).value();
    const Versao higher = auto_update::versao(c.higher).value();
    EXPECT_LT(lower, higher) << c.lower << " < " << c.higher;
    EXPECT_GT(higher, lower) << c.higher << " > " << c.lower;
  }
  // The `+` part is dropped in parsing, so two builds of one version are equal and neither counts
  // as newer.
  EXPECT_EQ(auto_update::versao("v1.2.3+a").value() <=> auto_update::versao("1.2.3+b").value(),
            std::strong_ordering::equal);
}

// The checks run in a fixed order: the switch, the should-be-running mark, the installed version,
// a newer published version, then the readings. Several rows also carry input that a later check
// would answer differently, so a changed order shows up here.
TEST(Decidir, TakesTheFirstCheckThatApplies) {
  const std::optional<std::string> none;
  const std::optional<std::string> v1 = "1.2.3";
  const std::optional<std::string> v2 = "1.2.4";
  // A reading has three states: true is busy, false is free, and no value means that no answer
  // came.
  const Leitura busy = true;
  const Leitura free = false;
  const Leitura silent = std::nullopt;
  struct Case {
    const char* name;
    bool automatico;
    bool deve_rodar;
    std::optional<std::string> instalada;
    std::optional<std::string> publicada;
    std::vector<Leitura> leituras;
    Verdict expected;
  };
  // An unreadable published version ends the matter, while an unreadable installed one does not:
  // "dev-build" against 1.2.4 goes on to the readings. There, one missing answer outweighs a busy
  // one, and a single free reading only gives `kConfirmando`; the second free one gives
  // `kAtualizar`.
  const Case cases[] = {
      {"switched off wins over everything", false, false, none, none, {silent}, Verdict::kDesligada},
      {"not should-be-running", true, false, v1, v2, {}, Verdict::kNaoMarcado},
      {"not installed", true, true, none, v2, {}, Verdict::kNaoInstalado},
      {"nothing published", true, true, v1, none, {}, Verdict::kSemVersaoNova},
      {"unreadable published version, at once", true, true, v1, "latest", {}, Verdict::kSemVersaoNova},
      {"unreadable published version with an unreadable installed one",
       true,
       true,
       "dev",
       "1.x",
       {},
       Verdict::kSemVersaoNova},
      {"equal versions", true, true, v1, "v1.2.3", {}, Verdict::kSemVersaoNova},
      {"older published version", true, true, v2, v1, {}, Verdict::kSemVersaoNova},
      {"published pre-release of the installed release", true, true, v1, "1.2.3-rc.1", {}, Verdict::kSemVersaoNova},
      {"release after its pre-release", true, true, "1.2.3-rc.1", v1, {}, Verdict::kConfirmando},
      {"1.2.10 above 1.2.9", true, true, "1.2.9", "1.2.10", {}, Verdict::kConfirmando},
      {"unreadable installed version goes on to the readings", true, true, "dev-build", v2, {}, Verdict::kConfirmando},
      {"one free reading", true, true, v1, v2, {free}, Verdict::kConfirmando},
      {"first reading without answer", true, true, v1, v2, {silent}, Verdict::kSemResposta},
      {"first reading busy", true, true, v1, v2, {busy}, Verdict::kOcupado},
      {"free then busy", true, true, v1, v2, {free, busy}, Verdict::kOcupado},
      {"free then no answer", true, true, v1, v2, {free, silent}, Verdict::kSemResposta},
      {"no answer wins over busy anywhere", true, true, v1, v2, {busy, silent}, Verdict::kSemResposta},
      {"free then free", true, true, v1, v2, {free, free}, Verdict::kAtualizar},
      {"three free", true, true, v1, v2, {free, free, free}, Verdict::kAtualizar},
      {"readings do not matter without a newer version", true, true, v2, v1, {busy, silent}, Verdict::kSemVersaoNova},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_update::decidir(c.automatico, c.deve_rodar, c.instalada, c.publicada, c.leituras), c.expected)
        << c.name;
  }
}

TEST(Veredito, CarriesTheReasonTextOfEachVerdict) {
  struct Case {
    Verdict verdict;
    const char* motivo;
    bool aplicar;
  };
  // `kAtualizar` is the one verdict that sets the flag; the others just carry their reason.
  const Case cases[] = {
      {Verdict::kDesligada, "atualização automática desligada nas configurações", false},
      {Verdict::kNaoMarcado, "bravik não está marcado para ficar de pé", false},
      {Verdict::kNaoInstalado, "bravik não está instalado", false},
      {Verdict::kSemVersaoNova, "sem versão nova", false},
      {Verdict::kConfirmando, "livre na primeira leitura, confirmando", false},
      {Verdict::kOcupado, "bravik ocupado (imprimindo ou em cobrança), adiando", false},
      {Verdict::kSemResposta, "bravik não respondeu ao /health, adiando", false},
      {Verdict::kAtualizar, "versão nova e bravik livre em duas leituras, atualizando", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_update::motivo(c.verdict), c.motivo);
    EXPECT_EQ(auto_update::veredito(c.verdict), (auto_update::Veredito{c.aplicar, c.motivo}));
  }
  EXPECT_EQ(util::json::compact(auto_update::to_json(auto_update::veredito(Verdict::kOcupado))),
            R"({"aplicar":false,"motivo":"bravik ocupado (imprimindo ou em cobrança), adiando"})");
}

}  // namespace
