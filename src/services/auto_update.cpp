/*
 * Decides whether a newer release may be applied now, from the settings, two version texts and up
 * to two health readings. `decidir` holds the whole rule and touches nothing outside its
 * arguments. `avaliar` drives it: it asks for a verdict, takes a reading only while the answer is
 * `kConfirmando`, and asks again with the longer list. `versao` and the ordering of `Versao`
 * supply the comparison, and `motivo` gives the text used in both the log line and the answer.
 */
#include "services/auto_update.h"

#include "install/log.h"
#include "install/settings.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>
#include <tuple>
#include <vector>

namespace auto_update {

std::strong_ordering Versao::operator<=>(const Versao& other) const {
  // The parts compare as numbers, so 1.10.0 ranks above 1.9.0, which a text comparison would
  // reverse.
  if (auto order = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); order != 0) {
    return order;
  }
  // Reached only with equal cores: 1.2.0 ranks above 1.2.0-rc.1.
  if (release != other.release) {
    return release ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Byte order: std::string compares its characters as unsigned char.
  const int compared = prerelease.compare(other.prerelease);
  return compared <=> 0;
}

std::optional<Versao> versao(std::string_view text) {
  while (text.starts_with('v')) {
    text.remove_prefix(1);
  }
  // The build part goes first because it may contain a dash: in "1.2.3+a-b" the search below would
  // otherwise find a pre-release.
  text = text.substr(0, text.find('+'));
  Versao parsed;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    // The flag is kept apart from the text because "1.2.3-" has an empty pre-release part and must
    // still rank below "1.2.3".
    parsed.release = false;
    parsed.prerelease = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts{&parsed.major, &parsed.minor, &parsed.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = text.find('.');
    const bool last = i + 1 == parts.size();
    // The last part must take the rest; the others must end at a dot.
    if (last == (dot != std::string_view::npos)) {
      return std::nullopt;
    }
    const auto number = util::parse_unsigned<std::uint64_t>(text.substr(0, dot));
    if (!number) {
      return std::nullopt;
    }
    *parts[i] = *number;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return parsed;
}

std::string_view motivo(Verdict verdict) {
  switch (verdict) {
    case Verdict::kDesligada:
      return "atualização automática desligada nas configurações";
    case Verdict::kNaoMarcado:
      return "bravik não está marcado para ficar de pé";
    case Verdict::kNaoInstalado:
      return "bravik não está instalado";
    case Verdict::kSemVersaoNova:
      return "sem versão nova";
    case Verdict::kConfirmando:
      return "livre na primeira leitura, confirmando";
    // This reason and the next contain "adiando", which the UI searches for, so rewording them
    // changes whether it asks again.
    case Verdict::kOcupado:
      return "bravik ocupado (imprimindo ou em cobrança), adiando";
    case Verdict::kSemResposta:
      return "bravik não respondeu ao /health, adiando";
    case Verdict::kAtualizar:
      return "versão nova e bravik livre em duas leituras, atualizando";
  }
  // Reached only by a value outside the enumerators. Without a `default`, compilers can warn when
  // a new verdict has no text.
  return "";
}

Verdict decidir(bool automatico, bool deve_rodar, const std::optional<std::string>& instalada,
                const std::optional<std::string>& publicada, std::span<const Leitura> leituras) {
  if (!automatico) {
    return Verdict::kDesligada;
  }
  if (!deve_rodar) {
    return Verdict::kNaoMarcado;
  }
  if (!instalada) {
    return Verdict::kNaoInstalado;
  }
  // A missing published version and an unreadable one both end up empty here and share one
  // verdict.
  const auto nova = publicada ? versao(*publicada) : std::nullopt;
  if (!nova) {
    return Verdict::kSemVersaoNova;
  }
  // An installed version that cannot be read does not block the update.
  if (const auto atual = versao(*instalada); atual && !(*nova > *atual)) {
    return Verdict::kSemVersaoNova;
  }
  // This check must precede the next one, which dereferences each reading and relies on none being
  // empty.
  if (std::ranges::any_of(leituras, [](const Leitura& l) { return !l.has_value(); })) {
    return Verdict::kSemResposta;
  }
  if (std::ranges::any_of(leituras, [](const Leitura& l) { return *l; })) {
    return Verdict::kOcupado;
  }
  // An empty list also gives `kConfirmando`, which is how `avaliar` learns that a first reading is
  // needed.
  return leituras.size() >= 2 ? Verdict::kAtualizar : Verdict::kConfirmando;
}

Veredito veredito(Verdict verdict) { return {verdict == Verdict::kAtualizar, std::string(motivo(verdict))}; }

util::json::Json to_json(const Veredito& veredito) {
  util::json::Json json = util::json::Json::object();
  json["aplicar"] = veredito.aplicar;
  json["motivo"] = veredito.motivo;
  return json;
}

Veredito avaliar(const install::layout::Suite& suite, const std::optional<std::string>& instalada,
                 const std::optional<std::string>& publicada, const Timing& timing) {
  // Loaded once, so a setting changed during the pause between readings does not affect this run.
  const auto settings = install::settings::Settings::load(suite);
  const bool automatico = !settings.disable_bravik_auto_update;
  const bool deve_rodar =
      std::ranges::find(settings.should_be_running, "pelto-bravik") != settings.should_be_running.end();

  std::vector<Leitura> leituras;
  Verdict verdict = decidir(automatico, deve_rodar, instalada, publicada, leituras);
  // Each pass adds one reading, so the loop ends after at most two: a busy or missing reading
  // settles the verdict at once, and a second free one gives `kAtualizar`.
  while (verdict == Verdict::kConfirmando) {
    // The pause falls only between readings, so a busy connector is reported without it.
    if (!leituras.empty()) {
      std::this_thread::sleep_for(timing.pausa);
    }
    const auto health = bravik::health(timing.health);
    leituras.push_back(health ? Leitura(health->busy) : std::nullopt);
    verdict = decidir(automatico, deve_rodar, instalada, publicada, leituras);
  }

  install::log::write(
      suite, fmt::format("auto-update pelto-bravik: instalada {} / publicada {} — {}", instalada.value_or("nenhuma"),
                         publicada.value_or("nenhuma"), motivo(verdict)));
  return veredito(verdict);
}

}  // namespace auto_update
