#pragma once

#include "install/download.h"
#include "support/archives.h"
#include "support/http_server.h"
#include "support/minisign.h"
#include "support/temp_dir.h"

#include <string>
#include <vector>

namespace testing_support {

// Publishes release packages as the store does: a gzip tar signed with a minisign key of its
// own, served by a loopback HTTP server.
class ReleaseHost {
 public:
  ReleaseHost() = default;

  // Packs `files`, signs the package and serves it at a fresh path; the artifact names that
  // address, the package's SHA-256, its signature and the host's key.
  install::download::ArtifactSpec publish(const std::vector<TarEntry>& files);

  const MinisignKey& key() const { return key_; }
  HttpServer& server() { return server_; }

 private:
  TempDir dir_;
  MinisignKey key_;
  HttpServer server_;
  int published_ = 0;
};

}  // namespace testing_support
