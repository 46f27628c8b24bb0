// Built twice (src/shell/CMakeLists.txt): with PELTO_TEST_BUILD for test builds, without it for
// release builds, which keep none of the test switches.
#include "shell/test_switches.h"

#ifdef PELTO_TEST_BUILD
#include <cstdlib>
#include <string>
#endif

namespace shell::test_switches {

#ifdef PELTO_TEST_BUILD

// Generated from the build setting PELTO_UPDATER_EXTRA_CA (updater_extra_ca.cpp).
extern const std::string_view kUpdaterExtraCa;

bool automation_requested() {
  const char* value = std::getenv("PELTO_TEST_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

std::string_view updater_extra_ca() { return kUpdaterExtraCa; }

#else

bool automation_requested() { return false; }

std::string_view updater_extra_ca() { return {}; }

#endif

}  // namespace shell::test_switches
