/*
 * Fixes the artifact signature key at compile time.
 */
#include "install/verify.h"

namespace install::verify {

// Returns a view, so the macro needs static storage.
std::string_view artifact_public_key() { return PELTO_ARTIFACT_PUBLIC_KEY; }

}  // namespace install::verify
