#pragma once

// A loopback update endpoint with a real minisign key: serves an answer for the update path
// and a signed package.

#include "support/http_server.h"
#include "support/minisign.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

#include <sodium.h>

#include <string>

namespace framework_test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class UpdateServer {
 public:
  // The package: a small shell program standing in for the new launcher.
  inline static const std::string kPackage = "#!/bin/sh\necho 'pelto-launcher 1.6.0'\n";

  UpdateServer() {
    package_file_ = dir_.path() / "pelto-launcher-1.6.0";
    static_cast<void>(util::write_file(package_file_, kPackage));
    signature_ = key_.sign(package_file_);
    server_.serve("/pkg", kPackage);
  }

  // base64 of the key's .pub file, as the configuration holds it.
  std::string pubkey() const { return base64("untrusted comment: minisign public key\n" + key_.public_key() + "\n"); }
  std::string endpoint() const { return server_.url("/update/{{target}}/{{current_version}}"); }
  std::string update_path() const { return "/update/linux/1.5.3"; }

  // Answers the update path with `version` offered, signed with `signature` (the real one when
  // empty).
  void offer(const std::string& version, const std::string& signature = {}) {
    util::json::Json answer = {{"version", version},
                               {"notes", "Correções"},
                               {"pub_date", "2026-01-02T03:04:05Z"},
                               {"url", server_.url("/pkg")},
                               {"signature", base64(signature.empty() ? signature_ : signature)}};
    server_.serve(update_path(), answer.dump());
  }
  void no_update() { server_.answer(update_path(), 204); }

  testing_support::HttpServer& http() { return server_; }
  const testing_support::MinisignKey& key() const { return key_; }
  const std::string& signature() const { return signature_; }

 private:
  testing_support::TempDir dir_;
  testing_support::MinisignKey key_;
  testing_support::HttpServer server_;
  std::filesystem::path package_file_;
  std::string signature_;
};

}  // namespace framework_test
