#pragma once

#include "install/download.h"
#include "install/layout.h"
#include "install/runtime.h"
#include "support/http_server.h"
#include "support/matchers.h"
#include "support/minisign.h"
#include "support/runtime_packages.h"
#include "support/temp_dir.h"

#include <sys/types.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

// The PostgreSQL cluster that a test's data root holds, and the package it runs from.
namespace testing_support {

// The process id in the cluster's postmaster.pid, when a server wrote one.
std::optional<pid_t> postmaster_pid(const install::layout::Suite& suite);

// Stops whatever server the cluster of `suite` left running: through pg_ctl when the
// package is still there, else by the process id the server wrote (waiting up to
// `eventually`'s ceiling).
void stop_postgres_for_good(const install::layout::Suite& suite);

// A `pelto-postgres` package built from the fixture (build_postgres_tree), signed with a key of
// its own and served on loopback as `/pelto-postgres.tar.gz`, with the variants a test asks for.
// Building throws std::runtime_error (a fixture or a tool missing).
class PostgresPackage {
 public:
  // Makes a variant of the package out of its tree.
  using Change = std::function<void(const std::filesystem::path& tree)>;

  // Builds the package, then each variant in name order: the tree as its change and the changes
  // of the variants before it left it, served as `/{name}.tar.gz`.
  explicit PostgresPackage(const std::map<std::string, Change>& variants = {});

  // Where the package, or its variant `name`, is served, with its SHA-256, signature and key.
  install::download::ArtifactSpec artifact(const std::string& name = "pelto-postgres") const;
  const MinisignKey& key() const { return key_; }

 private:
  TempDir dir_;
  MinisignKey key_;
  HttpServer server_;
  std::map<std::string, SignedArchive> archives_;
};

// The fixture of a test program whose tests share one data root with the PostgreSQL runtime
// installed. `World`, what they share, is made once before the first test: it gives the data
// root (`suite()`) and installs the package into it (`install_runtime(version)`, a result).
// The program fails at once when it runs as root (initdb and pg_ctl refuse root) or the package
// cannot be built or installed; after the last test the server is stopped for good.
template <class World>
class PostgresTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) {
      FAIL() << "PostgreSQL refuses root: run this program through tests/support/run-unprivileged.sh";
    }
    try {
      world_ = new World();
    } catch (const std::exception& e) {
      FAIL() << "cannot build the test package: " << e.what();
    }
    ASSERT_THAT(world_->install_runtime("17.12"), IsOk());
  }
  static void TearDownTestSuite() {
    if (world_ != nullptr) {
      stop_postgres_for_good(world_->suite());
    }
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    if (world_ == nullptr || !install::runtime::is_installed(world_->suite(), install::runtime::POSTGRES)) {
      GTEST_FAIL() << "the runtime package could not be installed";
    }
  }

  static World* world_;
};

template <class World>
World* PostgresTest<World>::world_ = nullptr;

}  // namespace testing_support
