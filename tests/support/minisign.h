#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// A minisign key pair made with the real `minisign` program (no password) in its own
// temporary folder. Every call runs `minisign` and throws std::runtime_error when it fails.
class MinisignKey {
 public:
  MinisignKey();

  // The public key as it stands on the second line of the `.pub` file (base64).
  const std::string& public_key() const { return public_key_; }

  // The text of a signature file over `file`, prehashed (the current form). An empty
  // `trusted_comment` leaves minisign's own (time stamp and file name).
  std::string sign(const std::filesystem::path& file, std::string_view trusted_comment = {}) const;

  // The same in the legacy form (`-l`: Ed25519 over the raw file).
  std::string sign_legacy(const std::filesystem::path& file) const;

 private:
  std::string run_sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy) const;

  TempDir dir_;
  std::string public_key_;
};

}  // namespace testing_support
