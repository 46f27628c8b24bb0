/*
 * Chains packing, signing and serving, so that one call yields what a download needs to fetch and
 * check a package.
 */
#include "support/release_host.h"

#include "support/runtime_packages.h"

#include <fmt/format.h>

namespace testing_support {

install::download::ArtifactSpec ReleaseHost::publish(const std::vector<TarEntry>& files) {
  // Counts up per host: release-0.tar.gz, then release-1.tar.gz, so an earlier package keeps its
  // own file and address.
  const std::string name = fmt::format("release-{}.tar.gz", published_++);
  const auto archive = dir_.path() / name;
  write_tar_gz(archive, files);
  const SignedArchive signed_archive = sign_archive(archive, key_);
  server_.serve("/" + name, signed_archive.bytes);
  return {server_.url("/" + name), signed_archive.sha256, signed_archive.signature, key_.public_key()};
}

}  // namespace testing_support
