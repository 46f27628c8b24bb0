#include "install/postgres.h"

#include "install/env_file.h"
#include "install/runtime.h"
#include "support/held_ports.h"
#include "support/listener.h"
#include "support/matchers.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/text.h"

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

// These tests start a real PostgreSQL server from a real `pelto-postgres` package. initdb
// and pg_ctl refuse to run as root: CTest runs this program through
// tests/support/run-unprivileged.sh.
namespace {

namespace fs = std::filesystem;
using install::layout::Suite;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::IsOk;
using testing_support::PortHolder;
using testing_support::postmaster_pid;

constexpr const char* kStore = "pelto-sarn";

std::string display(const install::Result<void>& result) { return result ? "ok" : result.error().display(); }
template <class T>
std::string display(const install::Result<T>& result) {
  return result ? "ok" : result.error().display();
}

std::string read(const fs::path& path) { return util::read_file(path).value_or("<missing>"); }

using testing_support::mode_of;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

struct Query {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Runs `sql` with the package's psql, connected through `url` as an app would be.
Query query(const Suite& suite, const std::string& url, const std::string& sql) {
  const auto ran = install::process::run_with_options(
      install::postgres::tool(suite, "psql"),
      {url, "--no-psqlrc", "--tuples-only", "--no-align", "--field-separator=|", "--command", sql}, {},
      testing_support::patient_ms());
  if (!ran) {
    return {std::nullopt, "", ran.error().display()};
  }
  return {ran->code, std::string(util::trim(ran->stdout_text)), ran->stderr_text};
}

// The pieces of a DATABASE_URL.
struct Address {
  std::string password;
  std::uint16_t port = 0;
};
std::optional<Address> parse_url(const std::string& url) {
  static const std::regex form(R"(postgresql://pelto_sarn:([0-9a-f]{64})@127\.0\.0\.1:(\d+)/pelto)");
  std::smatch match;
  if (!std::regex_match(url, match, form)) {
    return std::nullopt;
  }
  const auto port = util::parse_unsigned<std::uint16_t>(match[2].str());
  if (!port) {
    return std::nullopt;
  }
  return Address{match[1].str(), *port};
}

bool server_runs(const Suite& suite) {
  const auto status = install::postgres::control(suite, {"status"});
  return status && status->code == 0;
}

// Everything the program shares: one signed package on a loopback server and one data root
// with the package installed and, once the tests have made it, one cluster.
struct World {
  testing_support::TempDir dir;
  // With a variant that unpacks well but cannot take its marker, so that placing fails late.
  testing_support::PostgresPackage package{
      {{"pelto-postgres-bad", [](const fs::path& tree) { fs::create_directories(tree / ".pelto-runtime.json"); }}}};
  Suite data{dir.path() / "data"};

  const Suite& suite() const { return data; }
  install::Result<void> install_runtime(std::string_view version, bool bad = false) {
    return install::runtime::install(data, install::runtime::POSTGRES,
                                     package.artifact(bad ? "pelto-postgres-bad" : "pelto-postgres"), version,
                                     "rel-" + std::string(version), {});
  }
};

class Postgres : public testing_support::PostgresTest<World> {
 protected:
  static const Suite& suite() { return world_->suite(); }
  static fs::path cluster() { return install::postgres::cluster_dir(suite()); }
  static std::string url() { return install::env_file::read_env(suite().app_env_file(kStore))["DATABASE_URL"]; }

  // Provisions when no earlier test did, so each test also runs on its own.
  static std::uint16_t provisioned() {
    if (const auto port = install::postgres::read_port(suite()); port && server_runs(suite())) {
      return *port;
    }
    const auto port = install::postgres::provision(suite(), kStore);
    EXPECT_THAT(port, IsOk());
    return port.value_or(0);
  }

  static void expect_connects(const std::string& address) {
    const Query answer = query(suite(), address, "SELECT current_user, current_database()");
    EXPECT_EQ(answer.code, 0) << answer.err;
    EXPECT_EQ(answer.out, "pelto_sarn|pelto");
  }
  static void expect_refused(const std::string& address) {
    const Query answer = query(suite(), address, "SELECT 1");
    EXPECT_NE(answer.code, 0);
    EXPECT_THAT(answer.err, HasSubstr("password authentication failed"));
  }
};

// The tests below run in the order written, on one cluster that the first ones create.

TEST_F(Postgres, AFirstRunWithEveryPortTakenInitialisesTheClusterAndStops) {
  ASSERT_FALSE(install::postgres::is_initialized(suite()));
  {
    testing_support::HeldPorts held(55432, 55451);
    static_cast<void>(held.take_the_rest(std::chrono::seconds(10)));
    EXPECT_EQ(display(install::postgres::provision(suite(), kStore)),
              "passo initdb falhou: nenhuma porta livre entre 55432 e 55451");
  }
  EXPECT_TRUE(install::postgres::is_initialized(suite()));
  EXPECT_EQ(mode_of(suite().root / "secrets"), 0700U);
  const fs::path password_file = install::postgres::superuser_password_file(suite());
  EXPECT_EQ(mode_of(password_file), 0600U);
  EXPECT_TRUE(std::regex_match(read(password_file), std::regex("[0-9a-f]{64}")));
  EXPECT_FALSE(fs::exists(cluster() / "pelto.conf"));
  EXPECT_FALSE(fs::exists(suite().app_env_file(kStore)));
  EXPECT_FALSE(server_runs(suite()));
}

TEST_F(Postgres, ProvisionPicksTheFirstFreePortWritesEveryFileAndHandsTheAppItsAddress) {
  const std::string password_before = read(install::postgres::superuser_password_file(suite()));
  // Every port of the range taken, by this test or another program, but one: past at least two
  // taken ones when the machine allows.
  testing_support::HeldPorts held(55432, 55451);
  static_cast<void>(held.take_the_rest(std::chrono::seconds(10)));
  const auto ours = held.ours();
  ASSERT_FALSE(ours.empty()) << "other programs hold every port from 55432 to 55451";
  const std::uint16_t expected = ours[std::min<std::size_t>(2, ours.size() - 1)];
  held.release(expected);
  std::uint16_t port = 0;
  {
    const auto provisioned = install::postgres::provision(suite(), kStore);
    ASSERT_THAT(provisioned, IsOk());
    port = *provisioned;
  }
  held = testing_support::HeldPorts(1, 0);
  EXPECT_EQ(port, expected);
  EXPECT_EQ(read(install::postgres::superuser_password_file(suite())), password_before);

  EXPECT_EQ(read(cluster() / "pelto.conf"), fmt::format("listen_addresses = '127.0.0.1'\nport = {}\n"
                                                        "unix_socket_directories = ''\n"
                                                        "password_encryption = 'scram-sha-256'\n",
                                                        expected));
  EXPECT_EQ(mode_of(cluster() / "pelto.conf"), 0600U);
  const std::string hba = read(cluster() / "pg_hba.conf");
  EXPECT_EQ(hba,
            "host    all   all   127.0.0.1/32    scram-sha-256\n"
            "host    all   all   ::1/128         scram-sha-256\n");
  EXPECT_EQ(hba.size(), 100U);
  EXPECT_EQ(mode_of(cluster() / "pg_hba.conf"), 0600U);
  const std::string conf = read(cluster() / "postgresql.conf");
  EXPECT_EQ(count(conf, "include = 'pelto.conf'"), 1U);
  EXPECT_TRUE(conf.ends_with("\ninclude = 'pelto.conf'\n"));
  EXPECT_EQ(mode_of(suite().logs_dir() / "postgres.log"), 0600U);
  EXPECT_EQ(install::postgres::read_port(suite()), expected);

  const auto address = parse_url(url());
  ASSERT_TRUE(address.has_value()) << "DATABASE_URL has another shape";
  EXPECT_EQ(address->port, expected);
  EXPECT_EQ(mode_of(suite().app_env_file(kStore)), 0600U);
  expect_connects(url());

  const Query role = query(suite(), url(),
                           "SELECT rolcanlogin, rolcreatedb, rolsuper, rolcreaterole, rolreplication FROM pg_roles "
                           "WHERE rolname = current_user");
  EXPECT_EQ(role.out, "t|t|f|f|f") << role.err;
  const Query database = query(suite(), url(),
                               "SELECT pg_get_userbyid(datdba), has_database_privilege('public', 'pelto', 'CONNECT') "
                               "FROM pg_database WHERE datname = 'pelto'");
  EXPECT_EQ(database.out, "pelto_sarn|f") << database.err;
}

TEST_F(Postgres, ASecondRunKeepsPortAndSuperuserAndReloadsWithANewAppPassword) {
  const std::uint16_t port = provisioned();
  util::write_file(suite().app_env_file(kStore), "OTHER=kept\nDATABASE_URL=" + url() + "\n").value();
  const std::string old_url = url();
  const std::string superuser_before = read(install::postgres::superuser_password_file(suite()));
  const std::string conf_before = read(cluster() / "postgresql.conf");
  const auto pid_before = postmaster_pid(suite());
  const std::size_t log_before = read(suite().logs_dir() / "postgres.log").size();

  const auto again = install::postgres::provision(suite(), kStore);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, port);
  EXPECT_EQ(read(install::postgres::superuser_password_file(suite())), superuser_before);
  EXPECT_EQ(read(cluster() / "postgresql.conf"), conf_before);
  EXPECT_EQ(postmaster_pid(suite()), pid_before);  // reloaded, not started again
  EXPECT_THAT(read(suite().logs_dir() / "postgres.log").substr(log_before), HasSubstr("received SIGHUP"));

  const auto old_address = parse_url(old_url);
  const auto new_address = parse_url(url());
  ASSERT_TRUE(old_address && new_address);
  EXPECT_NE(new_address->password, old_address->password);
  std::string expected = old_url;
  expected.replace(expected.find(old_address->password), 64, new_address->password);
  EXPECT_EQ(url(), expected);
  EXPECT_EQ(install::env_file::read_env(suite().app_env_file(kStore))["OTHER"], "kept");
  expect_connects(url());
  expect_refused(old_url);
}

TEST_F(Postgres, RotationGivesTheRoleANewPasswordOnly) {
  const std::uint16_t port = provisioned();
  const std::string old_url = url();

  ASSERT_EQ(display(install::postgres::rotate(suite(), kStore)), "ok");
  const auto address = parse_url(url());
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->port, port);
  EXPECT_NE(url(), old_url);
  expect_connects(url());
  expect_refused(old_url);
}

TEST_F(Postgres, EnsureRunningStartsAStoppedServerAndStopIsQuietWhenNothingRuns) {
  provisioned();
  const auto stopped = install::postgres::stop(suite());
  ASSERT_THAT(stopped, IsOk());
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(server_runs(suite()));
  const auto again = install::postgres::stop(suite());
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(*again);

  ASSERT_EQ(display(install::postgres::ensure_running(suite())), "ok");
  EXPECT_TRUE(server_runs(suite()));
  expect_connects(url());

  // Rotation starts a stopped server too.
  ASSERT_TRUE(install::postgres::stop(suite()).has_value());
  ASSERT_EQ(display(install::postgres::rotate(suite(), kStore)), "ok");
  expect_connects(url());
}

TEST_F(Postgres, ThePortIsKeptEvenWhenAnotherProgramTakesIt) {
  const std::uint16_t port = provisioned();
  ASSERT_TRUE(install::postgres::stop(suite()).has_value());
  {
    const PortHolder squatter(port);
    ASSERT_TRUE(squatter.holding());
    EXPECT_THAT(display(install::postgres::provision(suite(), kStore)),
                StartsWith("passo pg_ctl start falhou: código Some(1): "));
    EXPECT_EQ(install::postgres::read_port(suite()), port);
  }
  ASSERT_EQ(display(install::postgres::ensure_running(suite())), "ok");
  expect_connects(url());
}

TEST_F(Postgres, AMissingSuperuserPasswordOnAnInitialisedClusterIsNeverReplaced) {
  provisioned();
  const fs::path file = install::postgres::superuser_password_file(suite());
  const fs::path aside = file.parent_path() / "aside";
  fs::rename(file, aside);
  const std::string expected =
      "passo provision_database falhou: não foi possível ler " + file.string() + ": No such file or directory";

  EXPECT_EQ(display(install::postgres::provision(suite(), kStore)), expected);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(display(install::postgres::rotate(suite(), kStore)), expected);
  EXPECT_FALSE(fs::exists(file));

  fs::rename(aside, file);
  expect_connects(url());
}

TEST_F(Postgres, RunsAtTheSameTimeLeaveTheRoleAndTheAddressInAgreement) {
  provisioned();
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  threads.reserve(errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&errors, i] {
      errors[i] = i % 2 == 0 ? display(install::postgres::provision(suite(), kStore))
                             : display(install::postgres::rotate(suite(), kStore));
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const std::string& error : errors) {
    EXPECT_EQ(error, "ok");
  }
  expect_connects(url());
}

TEST_F(Postgres, PsqlErrorsNeverCarryTheSuperuserPassword) {
  const std::uint16_t port = provisioned();
  const std::string password = read(install::postgres::superuser_password_file(suite()));
  // The server quotes the bad value back in its error, whole (a time zone) or in part (a
  // time stamp, from which it reads the leading digits as a date).
  for (const std::string& sql :
       {"SET TIME ZONE '" + password + "';\n", "ALTER ROLE pelto_sarn VALID UNTIL '" + password + "';\n"}) {
    SCOPED_TRACE(sql.substr(0, 20));
    const auto ran = install::postgres::psql(suite(), port, password, sql);
    ASSERT_FALSE(ran.has_value());
    const std::string text = ran.error().display();
    EXPECT_THAT(text, StartsWith("passo psql falhou: código Some(3): psql:<stdin>:1: ERROR:  "));
    EXPECT_THAT(text, testing::Not(testing::ContainsRegex("[0-9a-f]{8}")));
    if (sql.starts_with("SET")) {
      EXPECT_THAT(text, HasSubstr("\"***\""));
    }
  }
}

TEST_F(Postgres, ReplacingTheRuntimeStopsTheServerAndStartsItAgain) {
  provisioned();
  const auto pid_before = postmaster_pid(suite());
  ASSERT_TRUE(pid_before.has_value());

  ASSERT_EQ(display(world_->install_runtime("17.12.1")), "ok");
  EXPECT_EQ(install::runtime::read_marker(suite(), install::runtime::POSTGRES)->version, "17.12.1");
  EXPECT_TRUE(server_runs(suite()));
  EXPECT_TRUE(testing_support::eventually_gone(*pid_before));
  EXPECT_NE(postmaster_pid(suite()), pid_before);
  expect_connects(url());
}

TEST_F(Postgres, AReplacementThatFailsWhilePlacingStillStartsTheServerAgain) {
  provisioned();
  const auto pid_before = postmaster_pid(suite());

  EXPECT_EQ(display(world_->install_runtime("17.12.2", true)), "erro de arquivo: Is a directory");
  EXPECT_TRUE(install::runtime::is_installed(suite(), install::runtime::POSTGRES));
  EXPECT_EQ(install::runtime::read_marker(suite(), install::runtime::POSTGRES), std::nullopt);
  EXPECT_TRUE(server_runs(suite()));
  EXPECT_NE(postmaster_pid(suite()), pid_before);
  expect_connects(url());
}

TEST_F(Postgres, UninstallingTheRuntimeStopsTheServer) {
  provisioned();
  const auto pid = postmaster_pid(suite());
  ASSERT_TRUE(pid.has_value());

  ASSERT_EQ(display(install::runtime::uninstall(suite(), install::runtime::POSTGRES)), "ok");
  EXPECT_TRUE(testing_support::eventually_gone(*pid));
  EXPECT_FALSE(fs::exists(suite().root / "runtime/postgres"));
  EXPECT_EQ(display(install::postgres::provision(suite(), kStore)),
            "passo provision_database falhou: o banco de dados ainda não foi instalado nesta máquina");
  // Put it back for whatever runs after.
  ASSERT_EQ(display(world_->install_runtime("17.12")), "ok");
}

// Cases that need no server: each on a data root of its own.

TEST(PostgresWithoutCluster, RefusesEveryAppButTheStoreServer) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  struct Case {
    const char* app;
    std::string provision;
    std::string rotate;
  };
  const std::vector<Case> cases = {
      {"pelto-quillet",
       "passo provision_database falhou: o banco de dados local pertence ao aplicativo pelto-sarn, não a "
       "pelto-quillet",
       "passo rotate_database_password falhou: o banco de dados local pertence ao aplicativo pelto-sarn, não a "
       "pelto-quillet"},
      {"../x", "nome de aplicativo inválido: ../x", "nome de aplicativo inválido: ../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    EXPECT_EQ(display(install::postgres::provision(suite, c.app)), c.provision);
    EXPECT_EQ(display(install::postgres::rotate(suite, c.app)), c.rotate);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PostgresWithoutCluster, NothingHappensWithoutTheRuntimeOrAProvisionedCluster) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  EXPECT_EQ(display(install::postgres::provision(suite, kStore)),
            "passo provision_database falhou: o banco de dados ainda não foi instalado nesta máquina");
  EXPECT_EQ(display(install::postgres::rotate(suite, kStore)),
            "passo rotate_database_password falhou: instância local não provisionada");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // No pg_ctl to ask: nothing to stop.
  const auto stopped = install::postgres::stop(suite);
  ASSERT_THAT(stopped, IsOk());
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(display(install::postgres::ensure_running(suite)),
            "passo " + install::postgres::tool(suite, "pg_ctl") +
                " falhou: não foi possível iniciar: No such file or directory");
}

TEST(PostgresWithoutCluster, ReadsThePortFromTheFirstPortLine) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  const fs::path file = install::postgres::cluster_dir(suite) / "pelto.conf";
  fs::create_directories(file.parent_path());
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"port = 5433\n", 5433},
      {"port=+5433", 5433},
      {"  port   =   5433  \r\n", 5433},
      {"listen_addresses = '127.0.0.1'\nport = 55434\n", 55434},
      {"port = 005433\n", 5433},
      {"port = 65535\n", 65535},
      {"port: 5433\nport = 5433\n", std::nullopt},
      {"port = 70000\nport = 5433\n", std::nullopt},
      {"portal = 1\nport = 5433\n", std::nullopt},
      {"port = -1\n", std::nullopt},
      {"port = \n", std::nullopt},
      {"port = +\n", std::nullopt},
      {"port = 54 32\n", std::nullopt},
      {"port = 5432 # comment\n", std::nullopt},
      {"# port = 1\nport = 5433\n", 5433},
      {"listen_addresses = '*'\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<no file>"));
    fs::remove(file);
    if (c.text) {
      util::write_file(file, *c.text).value();
    }
    EXPECT_EQ(install::postgres::read_port(suite), c.port);
  }
}

TEST(PostgresWithoutCluster, IncludesPeltoConfOnce) {
  testing_support::TempDir dir;
  struct Case {
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"max_connections = 100\n", "max_connections = 100\n\ninclude = 'pelto.conf'\n"},
      {"a = 1\n  include = 'pelto.conf'  \nb = 2\n", "a = 1\n  include = 'pelto.conf'  \nb = 2\n"},
      {"a = 1\ninclude='pelto.conf'\n", "a = 1\ninclude='pelto.conf'\n\ninclude = 'pelto.conf'\n"},
      {"", "\ninclude = 'pelto.conf'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    util::write_file(dir.path() / "postgresql.conf", c.before).value();
    ASSERT_EQ(display(install::postgres::include_pelto_conf(dir.path())), "ok");
    EXPECT_EQ(read(dir.path() / "postgresql.conf"), c.after);
    ASSERT_EQ(display(install::postgres::include_pelto_conf(dir.path())), "ok");
    EXPECT_EQ(read(dir.path() / "postgresql.conf"), c.after);
  }
  EXPECT_THAT(display(install::postgres::include_pelto_conf(dir.path() / "missing")), StartsWith("erro de arquivo: "));
}

TEST(PostgresWithoutCluster, PasswordsAreLettersAndDigitsOnly) {
  struct Case {
    std::string password;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(128, 'a'), true},
      {"Ab0" + std::string(61, 'f'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"abc-def", false},
      {"abc'def", false},
      {"senha\xc3\xa7", false},
      {"abc def", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(display(install::postgres::assert_safe_password(c.password)),
              c.accepted ? "ok" : "passo provision_database falhou: senha fora do alfabeto aceito");
  }
}

TEST(PostgresWithoutCluster, BuildsTheSqlFromCheckedNamesAndPasswords) {
  const auto sql = install::postgres::provisioning_sql("pelto_sarn", "pelto", "abc123");
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(*sql,
            "DO $$\n"
            "BEGIN\n"
            "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'pelto_sarn') THEN\n"
            "EXECUTE 'CREATE ROLE pelto_sarn LOGIN';\n"
            "END IF;\n"
            "END\n"
            "$$;\n"
            "ALTER ROLE pelto_sarn WITH LOGIN CREATEDB NOSUPERUSER NOCREATEROLE NOREPLICATION PASSWORD 'abc123';\n"
            "SELECT 'CREATE DATABASE pelto OWNER pelto_sarn'\n"
            "WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'pelto')\\gexec\n"
            "ALTER DATABASE pelto OWNER TO pelto_sarn;\n"
            "REVOKE CONNECT ON DATABASE pelto FROM PUBLIC;\n");
  EXPECT_EQ(install::postgres::rotation_sql("pelto_sarn", "abc123").value(),
            "ALTER ROLE pelto_sarn WITH PASSWORD 'abc123';\n");

  EXPECT_EQ(display(install::postgres::provisioning_sql("x; DROP ROLE y", "pelto", "abc")),
            "passo provision_database falhou: nome SQL recusado: x; DROP ROLE y");
  EXPECT_EQ(display(install::postgres::provisioning_sql("pelto_sarn", "pelto'", "abc")),
            "passo provision_database falhou: nome SQL recusado: pelto'");
  EXPECT_EQ(display(install::postgres::rotation_sql("pelto_sarn", "a'; DROP ROLE x; --")),
            "passo provision_database falhou: senha fora do alfabeto aceito");
}

TEST(PostgresWithoutCluster, ReadsTheSuperuserPasswordsFirstLine) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  const fs::path file = install::postgres::superuser_password_file(suite);
  fs::create_directories(file.parent_path());
  for (const std::string text : {"abc123", "abc123\n", "abc123\r\n", "abc123\nsecond\n"}) {
    SCOPED_TRACE(text);
    util::write_file(file, text).value();
    EXPECT_EQ(install::postgres::read_superuser_password(suite).value(), "abc123");
  }
  fs::remove(file);
  EXPECT_EQ(display(install::postgres::read_superuser_password(suite)),
            "passo provision_database falhou: não foi possível ler " + file.string() + ": No such file or directory");
}

TEST(PostgresWithoutCluster, CreatesTheSuperuserPasswordOnlyBeforeInitdb) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  const fs::path file = install::postgres::superuser_password_file(suite);
  fs::create_directories(file.parent_path());

  const auto made = install::postgres::read_or_create_superuser_password(suite);
  ASSERT_THAT(made, IsOk());
  EXPECT_TRUE(std::regex_match(*made, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(read(file), *made);
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(install::postgres::read_or_create_superuser_password(suite).value(), *made);

  // Once the cluster exists, its password is the one in the file and nothing else.
  fs::create_directories(install::postgres::cluster_dir(suite));
  util::write_file(install::postgres::cluster_dir(suite) / "PG_VERSION", "17\n").value();
  fs::remove(file);
  EXPECT_THAT(display(install::postgres::read_or_create_superuser_password(suite)),
              HasSubstr("não foi possível ler " + file.string()));
  EXPECT_FALSE(fs::exists(file));
}

TEST(PostgresWithoutCluster, WritesTheAddressForTheStoreRoleAndDatabase) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  ASSERT_EQ(display(install::postgres::write_database_url(suite, kStore, 55440, "abc123")), "ok");
  EXPECT_EQ(read(suite.app_env_file(kStore)), "DATABASE_URL=postgresql://pelto_sarn:abc123@127.0.0.1:55440/pelto\n");
  EXPECT_EQ(mode_of(suite.app_env_file(kStore)), 0600U);
  EXPECT_EQ(display(install::postgres::write_database_url(suite, kStore, 55440, "a@b")),
            "passo provision_database falhou: senha fora do alfabeto aceito");
}

}  // namespace
