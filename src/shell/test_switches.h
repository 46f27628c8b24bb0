#pragma once

#include <string_view>

// What a test lets the program do that a user never may: WebDriver attaching to the window, and
// the self-updater trusting the test cloud's certificate authority. Only a test build (CMake
// option PELTO_TEST_BUILD) links the variant that has them; a release build links the one that
// has neither, so no environment variable or file can switch them on there.
namespace shell::test_switches {

// WebDriver may drive the window (WebKit's automation, with its inspector): in a test build,
// when the environment variable PELTO_TEST_AUTOMATION is "1"; never in a release build.
bool automation_requested();

// The PEM text of one more certificate authority the self-updater trusts (the build setting
// PELTO_UPDATER_EXTRA_CA of a test build); empty in a release build.
std::string_view updater_extra_ca();

}  // namespace shell::test_switches
