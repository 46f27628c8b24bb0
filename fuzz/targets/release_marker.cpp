// The release marker `.pelto-release.json` and the runtime marker `.pelto-runtime.json` over a
// file holding any bytes. A release marker that reads, written back by the launcher, reads as
// the same marker. The two readers share three keys and must agree on them.
#include "install/marker.h"
#include "install/runtime.h"
#include "support/fuzz_support.h"
#include "util/json.h"

using install::marker::ReleaseMarker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const install::layout::Suite suite{fuzz_support::scratch() / "marker-root"};
  fuzz_support::reset_dir(suite.root);
  const auto app_dir = suite.app_dir("pelto-sarn");
  const auto runtime_dir = suite.root / "runtime" / install::runtime::NODE.dir;
  fuzz_support::reset_dir(app_dir);
  fuzz_support::reset_dir(runtime_dir);
  fuzz_support::put_file(app_dir / ReleaseMarker::kFileName, text);
  fuzz_support::put_file(runtime_dir / install::runtime::RuntimeMarker::kFileName, text);

  const auto release = ReleaseMarker::read(app_dir);
  const auto runtime = install::runtime::read_marker(suite, install::runtime::NODE);

  if (release) {
    const auto copy_dir = suite.root / "copy";
    const auto written = ReleaseMarker::write(copy_dir, *release);
    FUZZ_CHECK(written.has_value(), "writing the marker failed: {}", written.error().display());
    const auto again = ReleaseMarker::read(copy_dir);
    FUZZ_CHECK(again && *again == *release, "marker written as {} reads back differently",
               fuzz_support::get_file(copy_dir / ReleaseMarker::kFileName));
  }

  // Where both required keys of their own are strings, both read or neither does, and then
  // with the same values.
  const auto value = util::json::parse_strict(text);
  if (value && value->is_object() && value->contains("platform") && value->at("platform").is_string() &&
      value->contains("target") && value->at("target").is_string()) {
    FUZZ_CHECK(release.has_value() == runtime.has_value(), "release and runtime markers disagree on {}", text);
    if (release) {
      FUZZ_CHECK(release->version == runtime->version && release->release_id == runtime->release_id &&
                     release->installed_at == runtime->installed_at,
                 "release and runtime markers read different values from {}", text);
    }
  }
  return 0;
}
