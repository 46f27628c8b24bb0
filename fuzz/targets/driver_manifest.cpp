// A driver package's manifest `driver.json` as the install checks and rewrites it:
// `drivers::detail::rewrite_manifest` over an unpacked package whose manifest holds any bytes.
// A manifest it accepts is rewritten as strict JSON that keeps `library` and lists every file
// of the package; reading that rewritten manifest again changes nothing (the round trip).
#include "services/drivers.h"
#include "services/drivers_detail.h"
#include "support/fuzz_support.h"
#include "util/json.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifest = "driver.json";

// An unpacked package: a library, a file beside it and a manifest of a subfolder (listed,
// unlike the root one).
fs::path fresh_package() {
  const fs::path staging = fuzz_support::scratch() / "drivers" / "x" / "1.0.0" / "linux-x64.tmp";
  fuzz_support::reset_dir(staging / "lib");
  fuzz_support::reset_dir(staging / "sub");
  fuzz_support::put_file(staging / "lib" / "driver.so",
                         "\x7f"
                         "ELF");
  fuzz_support::put_file(staging / "README", "leia-me\n");
  fuzz_support::put_file(staging / "sub" / "driver.json", "{}");
  return staging;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const fs::path staging = fresh_package();
  fuzz_support::put_file(staging / kManifest, text);

  const auto rewritten = drivers::detail::rewrite_manifest(staging);
  if (!rewritten) {
    FUZZ_CHECK(fuzz_support::get_file(staging / kManifest) == text, "a refused manifest was changed");
    return 0;
  }
  const std::string first = fuzz_support::get_file(staging / kManifest);
  const auto value = util::json::parse_strict(first);
  FUZZ_CHECK(value && value->is_object(), "the rewritten manifest is not a strict JSON object: {}", first);
  const auto& library = value->at("library");
  FUZZ_CHECK(library.is_string() && !library.get<std::string>().empty(), "library lost in {}", first);

  nlohmann::json::object_t listing;
  FUZZ_CHECK(drivers::listar(staging, staging, listing).has_value(), "listing the package failed");
  FUZZ_CHECK(util::json::Json(value->at("files")) == util::json::Json(nlohmann::json(listing)),
             "files in {} are not the package's listing", first);
  FUZZ_CHECK(listing.contains(library.get<std::string>()), "library {} not in the package", library.dump());

  const auto again = drivers::detail::rewrite_manifest(staging);
  FUZZ_CHECK(again.has_value(), "the rewritten manifest is refused: {}", again.error().display());
  const std::string second = fuzz_support::get_file(staging / kManifest);
  FUZZ_CHECK(second == first, "rewriting the rewritten manifest changed it:\n{}\n--\n{}", first, second);
  return 0;
}
