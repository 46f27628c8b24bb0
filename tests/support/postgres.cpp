/*
 * Builds signed PostgreSQL packages, serves them over HTTP, and stops the server that a test's
 * cluster left running. The constructor packs, signs and serves everything up front from one tree;
 * `artifact` only looks up the recorded result, so an unknown name throws std::out_of_range.
 */
#include "support/postgres.h"

#include "install/postgres.h"
#include "install/runtime.h"
#include "support/process.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/text.h"

#include <signal.h>

#include <cstdint>

namespace testing_support {

std::optional<pid_t> postmaster_pid(const install::layout::Suite& suite) {
  // An unreadable file counts as empty text, which ends in no pid.
  const std::string text = util::read_file(install::postgres::cluster_dir(suite) / "postmaster.pid").value_or("");
  const auto lines = util::split_lines(text);
  const auto pid = lines.empty() ? std::nullopt : util::parse_unsigned<std::uint32_t>(lines.front());
  if (!pid) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

void stop_postgres_for_good(const install::layout::Suite& suite) {
  if (install::runtime::is_installed(suite, install::runtime::POSTGRES)) {
    (void)install::postgres::stop(suite);
  }
  // Read only after pg_ctl had its turn: a server that stopped in order has removed the file.
  // SIGINT asks PostgreSQL for a fast shutdown, which does not wait for clients to leave.
  const auto pid = postmaster_pid(suite);
  if (pid && process_alive(*pid)) {
    ::kill(*pid, SIGINT);
    static_cast<void>(eventually([&] { return !process_alive(*pid); }));
  }
}

PostgresPackage::PostgresPackage(const std::map<std::string, Change>& variants) {
  const std::filesystem::path tree = dir_.path() / "tree";
  build_postgres_tree(tree);
  const auto pack = [&](const std::string& name) {
    const std::filesystem::path archive = dir_.path() / (name + ".tar.gz");
    pack_tree(tree, archive);
    archives_[name] = sign_archive(archive, key_);
    server_.serve("/" + name + ".tar.gz", archives_[name].bytes);
  };
  // Comes before the loop because the changes alter the tree in place.
  pack("pelto-postgres");
  for (const auto& [name, change] : variants) {
    change(tree);
    pack(name);
  }
  std::filesystem::remove_all(tree);
}

install::download::ArtifactSpec PostgresPackage::artifact(const std::string& name) const {
  const SignedArchive& archive = archives_.at(name);
  return {server_.url("/" + name + ".tar.gz"), archive.sha256, archive.signature, key_.public_key()};
}

}  // namespace testing_support
