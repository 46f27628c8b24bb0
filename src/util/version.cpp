/*
 * Returns the version text that the PELTO_VERSION macro supplies at compile time.
 */
#include "util/version.h"

namespace util {

std::string_view launcher_version() { return PELTO_VERSION; }

}  // namespace util
