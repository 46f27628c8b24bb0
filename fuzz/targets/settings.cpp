// `settings.json`: `Settings::load` over a file holding any bytes. Loading never fails; a file
// that is not a settings object loads as the defaults. Whatever loads, saved by the launcher,
// loads again as the same record.
#include "install/settings.h"
#include "support/fuzz_support.h"

using install::settings::Settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const install::layout::Suite suite{fuzz_support::scratch() / "settings-root"};
  fuzz_support::reset_dir(suite.root);
  fuzz_support::put_file(suite.settings_file(), fuzz_support::as_text(data, size));

  const Settings loaded = Settings::load(suite);

  const auto saved = Settings::save(loaded, suite);
  FUZZ_CHECK(saved.has_value(), "save failed: {}", saved.error().display());
  const Settings again = Settings::load(suite);
  FUZZ_CHECK(again == loaded, "settings saved as {} load back differently", install::settings::serialize(loaded));
  FUZZ_CHECK(fuzz_support::get_file(suite.settings_file()) == install::settings::serialize(loaded),
             "the saved file is not the serialised record");
  return 0;
}
