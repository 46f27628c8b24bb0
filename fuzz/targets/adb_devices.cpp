// What adb prints: `adb::parse_devices` on any `adb devices -l` listing, and
// `adb::explicar_falha` on any install output. Every device has a serial and a state of one
// word each and a model without "_"; the advice is one of the fixed messages or a trimmed,
// non-blank line of the output.
#include "services/adb.h"
#include "support/fuzz_support.h"
#include "util/text.h"

#include <algorithm>
#include <array>

namespace {

bool one_word(std::string_view text) {
  return !text.empty() && text.find_first_of(" \t\n\r\f\v") == std::string_view::npos;
}

constexpr std::array<std::string_view, 8> kMessages = {
    "O aparelho já tem este app com outra assinatura. Desinstale o app do aparelho e tente de novo.",
    "O aparelho já tem uma versão mais nova deste app.",
    "Não há espaço livre suficiente no aparelho.",
    "O aparelho recusou a instalação. Confirme na tela dele; em aparelhos Xiaomi, ative também \"Instalar via "
    "USB\" nas opções do desenvolvedor.",
    "A versão do Android deste aparelho é antiga demais. Os apps Pelto precisam do Android 8.0 ou superior.",
    "O aparelho ainda não autorizou este computador. Desbloqueie a tela e toque em Permitir na pergunta de "
    "depuração USB.",
    "O aparelho foi desconectado. Confira o cabo e tente de novo.",
    "o ADB não conseguiu instalar o app",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);

  const auto devices = adb::parse_devices(text);
  FUZZ_CHECK(devices.size() <= util::split_lines(text).size(), "{} devices from {} lines", devices.size(),
             util::split_lines(text).size());
  for (const auto& device : devices) {
    FUZZ_CHECK(one_word(device.serial) && !device.serial.starts_with('*'), "serial {:?}", device.serial);
    FUZZ_CHECK(device.state == "no-permissions" || one_word(device.state), "state {:?}", device.state);
    FUZZ_CHECK(!device.model || device.model->find('_') == std::string::npos, "model {:?}", *device.model);
    (void)adb::to_json(device);
  }

  const std::string advice = adb::explicar_falha(text);
  if (std::ranges::find(kMessages, advice) != kMessages.end()) {
    return 0;
  }
  FUZZ_CHECK(!advice.empty() && util::trim(advice) == advice && advice.find('\n') == std::string::npos, "advice {:?}",
             advice);
  bool from_output = false;
  for (const auto line : util::split_lines(text)) {
    from_output = from_output || util::trim(line) == advice;
  }
  FUZZ_CHECK(from_output, "advice {:?} is no line of the output", advice);
  return 0;
}
