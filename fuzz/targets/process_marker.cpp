// The process marker `.pelto-process.json`: `supervise::StoredMarker::parse` on any bytes, and
// the round trip of every marker it accepts through the text the launcher writes.
#include "services/supervise.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto marker = supervise::StoredMarker::parse(fuzz_support::as_text(data, size));
  if (!marker) {
    return 0;
  }
  FUZZ_CHECK(marker->pid >= 1 && marker->pid <= 2'147'483'647, "pid {} accepted", marker->pid);
  const std::string written = marker->text();
  const auto again = supervise::StoredMarker::parse(written);
  FUZZ_CHECK(again && *again == *marker, "marker written as {} reads back differently", written);
  return 0;
}
