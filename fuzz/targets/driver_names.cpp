// The driver package and target rule `drivers::parse` (with `driver_dir` and `is_installed`)
// on any package and target texts. Names it accepts split the package at its first "@", are
// 1 to 64 bytes of the allowed ASCII characters, and give a folder exactly three plain names
// below `drivers/` of the connector's folder.
#include "services/drivers.h"
#include "support/fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace fs = std::filesystem;

namespace {

bool plain_name(std::string_view name, std::string_view extra) {
  if (name.empty() || name.size() > 64 || name.front() == '.') {
    return false;
  }
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string target = input.ConsumeRandomLengthString(80);
  const std::string package = input.ConsumeRemainingBytesAsString();
  const fs::path connector = "/home/ana/.local/share/pelto-bravik";

  const auto names = drivers::parse(package, target);
  const auto folder = drivers::driver_dir(connector, package, target);
  FUZZ_CHECK(names.has_value() == folder.has_value(), "parse and driver_dir disagree on {:?} {:?}", package, target);
  if (!names) {
    FUZZ_CHECK(!drivers::is_installed(connector, package, target), "refused names count as installed");
    return 0;
  }
  FUZZ_CHECK(names->id + "@" + names->version == package && names->target == target,
             "{:?} {:?} split as {:?} {:?} {:?}", package, target, names->id, names->version, names->target);
  FUZZ_CHECK(plain_name(names->id, "-") && plain_name(names->version, "+-.") && plain_name(names->target, "-"),
             "{:?} {:?} {:?} accepted", names->id, names->version, names->target);
  FUZZ_CHECK(*folder == connector / "drivers" / names->id / names->version / names->target &&
                 folder->lexically_normal() == *folder,
             "{:?} {:?} gives the folder {}", package, target, folder->string());
  return 0;
}
