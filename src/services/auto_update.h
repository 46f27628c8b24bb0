#pragma once

#include "install/layout.h"
#include "services/bravik.h"
#include "util/json.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The update gate of the connector service: whether a newer published release may be
// installed now, without cutting a print or a payment short.
namespace auto_update {

// A version text read by `versao`.
struct Versao {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool release = true;     // false when the text had a pre-release part
  std::string prerelease;  // empty for a release

  bool operator==(const Versao&) const = default;

  // Major, minor and patch as numbers; then a release above a pre-release; then the
  // pre-release texts byte by byte, a prefix ranking lower. Pre-release texts are not split
  // into identifiers, so "rc.10" ranks below "rc.9".
  std::strong_ordering operator<=>(const Versao& other) const;
};

// Reads "1.2.3", "v1.2.3", "1.2.3-beta.1+build": every leading "v" dropped, everything from
// the first "+" dropped, the text after the first "-" is the pre-release part, and the core
// must be exactly three dot-separated runs of decimal digits that fit in 64 bits (leading
// zeros allowed). Anything else, white space included, gives nothing. Pure; any thread.
std::optional<Versao> versao(std::string_view text);

// The gate's verdicts, in the order of its checks.
enum class Verdict : std::uint8_t {
  kDesligada = 0,      // automatic update switched off in the settings
  kNaoMarcado = 1,     // connector not among the apps that should be running
  kNaoInstalado = 2,   // no installed version given
  kSemVersaoNova = 3,  // no newer published version
  kConfirmando = 4,    // one free reading so far; read again
  kOcupado = 5,        // a reading found the connector busy
  kSemResposta = 6,    // a reading got no health answer
  kAtualizar = 7,      // newer version and two free readings: update now
};

// The verdict's fixed reason text. The UI postpones and asks again when it contains "adiando".
std::string_view motivo(Verdict verdict);

// One health reading: true busy, false free, nothing when the connector did not answer.
using Leitura = std::optional<bool>;

// The first check that applies decides: switched off (0); not should-be-running (1); no
// installed version (2); no or unreadable published version (3); a readable installed version
// that the published one does not rank above (3; an unreadable installed version goes on);
// any reading without answer (6, before busy); any busy reading (5); two or more free
// readings (7); else (4, read again). Pure; any thread.
Verdict decidir(bool automatico, bool deve_rodar, const std::optional<std::string>& instalada,
                const std::optional<std::string>& publicada, std::span<const Leitura> leituras);

// The gate's answer: `aplicar` only for `Verdict::kAtualizar`, `motivo` the reason text.
struct Veredito {
  bool aplicar = false;
  std::string motivo;

  bool operator==(const Veredito&) const = default;
};

// The answer of a final verdict.
Veredito veredito(Verdict verdict);

// {"aplicar": ..., "motivo": ...}, keys in that order.
util::json::Json to_json(const Veredito& veredito);

// The pause between the first and the second health reading of the gate.
inline constexpr std::chrono::seconds kPausaEntreLeituras{5};

// The waits of `avaliar`. The program uses the defaults; tests shorten them.
struct Timing {
  std::chrono::milliseconds pausa{kPausaEntreLeituras};
  std::chrono::milliseconds health{bravik::kRequestTimeout};
};

// Runs the gate for the connector: takes automatic updating and the should-be-running list
// from the data root's settings (unreadable settings count as the defaults), then asks
// `decidir` with the health readings taken so far, reading `bravik::health` (ending after
// `timing.health`) once at once and, when that first reading was free, once more
// `timing.pausa` later; no reading is taken when the verdict is settled before. Writes
// exactly one launcher-log line,
// "auto-update pelto-bravik: instalada {} / publicada {} — {}" ("nenhuma" for a version not
// given), and answers the verdict. Never fails. Blocks up to about 11 seconds; never call it
// on the UI thread.
Veredito avaliar(const install::layout::Suite& suite, const std::optional<std::string>& instalada,
                 const std::optional<std::string>& publicada, const Timing& timing = {});

}  // namespace auto_update
