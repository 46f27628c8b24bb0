// Driver packages and code backups: `install::archive::extract_zip` of an archive of the
// fuzzer's bytes into an empty destination inside a watched folder (see `UnpackSite`).
#include "install/archive.h"
#include "support/fuzz_support.h"
#include "support/unpack_check.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path package = fuzz_support::scratch() / "package.zip";
  fuzz_support::put_file(package, fuzz_support::as_text(data, size));

  const fuzz_support::UnpackSite site(fuzz_support::scratch() / "zip");
  fuzz_support::reset_dir(site.destination());
  const auto unpacked = install::archive::extract_zip(package, site.destination());
  site.check(unpacked ? std::string("unpacked") : "refused: " + unpacked.error().display());
  return 0;
}
