#pragma once

#include <string_view>

namespace util {

// The program's version ("1.5.3"): the project's version in the build (CMakeLists.txt), the one
// place it is written. Only version.cpp is compiled with it, so a new version rebuilds one file.
std::string_view launcher_version();

}  // namespace util
