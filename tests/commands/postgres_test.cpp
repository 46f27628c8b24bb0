// The database commands and the store server's environment against a real PostgreSQL server
// from a real `pelto-postgres` package. initdb and pg_ctl refuse to run as root: CTest runs this
// program through tests/support/run-unprivileged.sh.

#include "commands/environment.h"
#include "commands/install.h"

#include "install/env_file.h"
#include "install/postgres.h"
#include "install/runtime.h"
#include "services/supervise.h"
#include "support/commands.h"
#include "support/matchers.h"
#include "support/node_app.h"
#include "support/postgres.h"
#include "support/process.h"
#include "util/files.h"

#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::IsOk;
using testing_support::json;
using testing_support::shown;

constexpr const char* kStore = "pelto-sarn";
const std::regex kDatabaseUrl(R"(postgresql://pelto_sarn:[0-9a-f]{64}@127\.0\.0\.1:[0-9]+/pelto)");
const std::regex kSecret("[0-9a-f]{64}");

// One data root for the whole program, with the package installed through `install_runtime`.
struct World {
  testing_support::CommandHome home;
  testing_support::PostgresPackage package;

  const install::layout::Suite& suite() const { return home.suite(); }
  fs::path env_file() const { return suite().app_env_file(kStore); }
  std::map<std::string, std::string> env() const { return install::env_file::read_env(env_file()); }

  auto install_runtime(const std::string& version) const {
    const auto artifact = package.artifact();
    const commands::RuntimeRequest request{version, "rel-pg", artifact.url, artifact.sha256, artifact.signature};
    return commands::install_runtime_blocking(home.app_with_key(package.key().public_key()), "pelto-postgres", request,
                                              std::make_shared<std::atomic<bool>>(false));
  }
};

class Database : public testing_support::PostgresTest<World> {
 protected:
  // The store server may still run on the cluster: it stops first.
  static void TearDownTestSuite() {
    if (world_ != nullptr) {
      // Clean-up of what the tests started: an app that is gone already is no failure here.
      (void)supervise::detail::stop(world_->suite(), kStore, testing_support::kQuickStop);
    }
    PostgresTest::TearDownTestSuite();
  }

  // The launcher log must never hold the app's database password.
  void expect_no_password_in_log() const {
    const std::string url = world_->env()["DATABASE_URL"];
    const auto colon = url.find(':', 13);
    ASSERT_NE(colon, std::string::npos);
    const std::string password = url.substr(colon + 1, 64);
    EXPECT_THAT(testing_support::read_text(world_->suite().launcher_log()), Not(HasSubstr(password)));
  }
};

// The tests below run in the order written, on one cluster that the first one creates.

TEST_F(Database, ProvisionAndRotateGiveTheAppANewPasswordEachTime) {
  const auto lines_before = world_->home.log_lines();
  EXPECT_EQ(shown(world_->home.run("provision_database", json(R"({"platform":"pelto-sarn"})"))), "null");
  const std::string first = world_->env()["DATABASE_URL"];
  EXPECT_TRUE(std::regex_match(first, kDatabaseUrl)) << first;

  EXPECT_EQ(shown(world_->home.run("rotate_database_password", json(R"({"platform":"pelto-sarn"})"))), "null");
  const std::string second = world_->env()["DATABASE_URL"];
  EXPECT_TRUE(std::regex_match(second, kDatabaseUrl)) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ(world_->home.log_lines(), lines_before) << "the database commands log nothing";
  expect_no_password_in_log();
}

TEST_F(Database, TheStoreServersEnvironmentFillsBlankSecretsAndKeepsTheOthers) {
  const std::string url = world_->env()["DATABASE_URL"];
  ASSERT_TRUE(util::write_file(world_->env_file(),
                               fmt::format("DATABASE_URL={}\nJWT_SECRET=   \nCUSTOMER_JWT_SECRET=do-operador\n", url),
                               0600)
                  .has_value());
  ASSERT_TRUE(commands::ensure_app_environment(world_->suite(), kStore).has_value());
  auto env = world_->env();
  EXPECT_EQ(env["DATABASE_URL"], url) << "a database address that is there is kept";
  EXPECT_TRUE(std::regex_match(env["JWT_SECRET"], kSecret)) << "a blank secret is a missing one";
  EXPECT_EQ(env["CUSTOMER_JWT_SECRET"], "do-operador");
  EXPECT_TRUE(std::regex_match(env["INTEGRATIONS_SECRET_KEY"], kSecret));
  EXPECT_NE(env["JWT_SECRET"], env["INTEGRATIONS_SECRET_KEY"]);
  EXPECT_EQ(testing_support::mode_of(world_->env_file()), 0600U);

  const std::string written = testing_support::read_text(world_->env_file());
  ASSERT_TRUE(commands::ensure_app_environment(world_->suite(), kStore).has_value());
  EXPECT_EQ(testing_support::read_text(world_->env_file()), written) << "nothing that is there is replaced";
  expect_no_password_in_log();
}

TEST_F(Database, ABlankDatabaseAddressIsProvisionedAgain) {
  // Written by hand: the launcher never writes a value with blanks around it.
  std::filesystem::create_directories(world_->env_file().parent_path());
  ASSERT_TRUE(util::write_file(world_->env_file(), "DATABASE_URL= \n", 0600).has_value());
  ASSERT_TRUE(commands::ensure_app_environment(world_->suite(), kStore).has_value());
  EXPECT_TRUE(std::regex_match(world_->env()["DATABASE_URL"], kDatabaseUrl));
}

TEST_F(Database, StartAppPreparesTheStoreServerAndStartsIt) {
  testing_support::install_node_runtime(world_->suite().root);
  testing_support::write_files(world_->suite().app_dir(kStore), testing_support::node_app_files("3.0.0"));
  ASSERT_TRUE(install::env_file::remove_keys(world_->env_file(), {"JWT_SECRET"}).has_value());

  const auto answer = world_->home.run("start_app", json(R"({"platform":"pelto-sarn"})"));
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(world_->home.log_lines().back(), fmt::format("start pelto-sarn ok (pid {})", (*answer)["pid"].get<int>()));
  EXPECT_TRUE(std::regex_match(world_->env()["JWT_SECRET"], kSecret));
  EXPECT_TRUE(supervise::status(world_->suite(), kStore).has_value());
  EXPECT_EQ(shown(world_->home.run("stop_app", json(R"({"platform":"pelto-sarn"})"))), "null");
  expect_no_password_in_log();
}

}  // namespace
