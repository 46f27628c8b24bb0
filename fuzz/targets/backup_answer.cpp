// The body of an app's answer to the backup step's POST /backups/run:
// `install::effects::detail::read_backup_answer` on any bytes. An id that reads, written back
// as {"backupId": id}, reads as the same id; every refusal is a "backup" step error.
#include "install/effects_detail.h"
#include "support/fuzz_support.h"
#include "util/json.h"

using util::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const auto id = install::effects::detail::read_backup_answer(text);
  if (!id) {
    const std::string shown = id.error().display();
    FUZZ_CHECK(shown.starts_with("passo backup falhou: "), "refusal {}", shown);
    return 0;
  }
  Json value = Json::object();
  value["backupId"] = *id;
  const std::string written = util::json::compact(value);
  const auto again = install::effects::detail::read_backup_answer(written);
  FUZZ_CHECK(again && *again == *id, "id written as {} reads back differently", written);
  return 0;
}
