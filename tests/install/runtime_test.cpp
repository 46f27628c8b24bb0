/*
 * Checks how runtime packages are installed, replaced and removed, by running the real install
 * code against a local HTTP server and a temporary data folder. The fixture signs small or real
 * archives with a test key, serves them, runs the install and then looks at three things: the
 * installed tree, its JSON marker and what is left in the downloads folder. Error texts are
 * compared as whole strings or prefixes. For PostgreSQL, a shell script takes the place of pg_ctl
 * and logs its calls, so the stop and start around a swap can be checked in order. The tests at
 * the end call the program check and the marker reader directly, without a server.
 */
#include "install/runtime.h"

#include "support/archives.h"
#include "support/http_server.h"
#include "support/minisign.h"
#include "support/runtime_packages.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using install::InstallError;
using install::layout::Suite;
using install::runtime::Runtime;
using install::runtime::RuntimeMarker;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::SignedArchive;
using testing_support::TarEntry;

// Flattens a result to text so one EXPECT_EQ covers both outcomes: an unexpected failure prints
// its message instead of just "false".
std::string display(const install::Result<void>& result) { return result ? "ok" : result.error().display(); }

// An unreadable file gives "<missing>" rather than an exception, so a comparison with expected
// contents fails with readable text.
std::string read(const fs::path& path) { return util::read_file(path).value_or("<missing>"); }

// What `downloads/` holds, by name, sorted.
std::vector<std::string> downloads_of(const Suite& suite) {
  // Copied into a vector so that the result compares with == against the expected name lists of
  // the tests.
  const auto names = testing_support::names_in(suite.downloads_dir());
  return {names.begin(), names.end()};
}

// Checks the shape only, not the calendar: month 13 would pass. The fraction may be absent or have
// 3, 6 or 9 digits, and the offset must be spelled +00:00, so a trailing Z is refused.
// "2026-01-02T03:04:05+00:00" matches.
bool rfc3339_utc(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  return std::regex_match(text, form);
}

// The packages built once for the whole program from the real programs.
struct RealPackages {
  // Declared first because the constructor writes the trees and archives below it, and so that it
  // is destroyed after the other members.
  testing_support::TempDir dir;
  testing_support::MinisignKey key;
  SignedArchive postgres;
  SignedArchive node;

  // Each archive has to be packed before it is signed, since the signature covers the packed file.
  // A build step that throws ends up in the catch of SetUpTestSuite.
  RealPackages() {
    testing_support::build_postgres_tree(dir.path() / "postgres");
    testing_support::pack_tree(dir.path() / "postgres", dir.path() / "postgres.tar.gz");
    postgres = testing_support::sign_archive(dir.path() / "postgres.tar.gz", key);
    testing_support::build_node_tree(dir.path() / "node");
    testing_support::pack_tree(dir.path() / "node", dir.path() / "node.tar.gz");
    node = testing_support::sign_archive(dir.path() / "node.tar.gz", key);
  }
};

// How a stand-in for pg_ctl in an installed tree behaves. It keeps the server's state in a
// file and writes the command of every call to another, as the real one would act on a
// server, so the order of the stop and start around a swap can be read back.
struct PgCtlStandIn {
  // `stop` prints to stderr and exits 1 without touching the state file, so a later `status` still
  // finds the server running.
  bool stop_fails = false;
  // `start` prints to stderr and exits 1, and the state file keeps its former value.
  bool start_fails = false;
};

// Each test gets its own folder, server and cancel flag, while the real packages are shared by the
// whole suite because they are costly to build. The suite's data lives in `work_/data`; the pg_ctl
// state and call files lie beside it, outside the installed tree, so they survive a swap or
// removal of that tree.
class RuntimeTest : public testing::Test {
 protected:
  // If building throws, `packages_` stays null. The failure is reported here, and SetUp then stops
  // each test before its body can dereference the pointer.
  static void SetUpTestSuite() {
    try {
      packages_ = new RealPackages();
    } catch (const std::exception& e) {
      FAIL() << "cannot build the test packages: " << e.what();
    }
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is what keeps
    // `packages_->` valid in the tests and helpers.
    if (packages_ == nullptr) {
      GTEST_FAIL() << "the test packages are missing";
    }
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }

  // Serves `archive` and installs it as a user's launcher would.
  install::Result<void> install(const Runtime& runtime, const SignedArchive& archive, std::string_view version,
                                const std::optional<std::string>& release_id = std::nullopt) {
    return install_spec(runtime, serve(archive), version, release_id);
  }

  install::download::ArtifactSpec serve(const SignedArchive& archive) {
    // The counter gives every served archive its own path, /package-0.tar.gz, then
    // /package-1.tar.gz, so serving a second one never replaces the first within a test.
    const std::string path = "/package-" + std::to_string(served_++) + ".tar.gz";
    server_.serve(path, archive.bytes);
    return {server_.url(path), archive.sha256, archive.signature, packages_->key.public_key()};
  }

  // Runs the install with a spec the test may have altered, for example with a wrong digest. The
  // progress callback is the only look the tests get at the state in the middle of a download,
  // because a successful install leaves the downloads folder empty.
  install::Result<void> install_spec(const Runtime& runtime, install::download::ArtifactSpec artifact,
                                     std::string_view version,
                                     const std::optional<std::string>& release_id = std::nullopt) {
    // `runtime` is captured by reference and `version` as a view, so the callback is valid only
    // during this call; it must not be kept beyond the install.
    install::download::Progress progress{[this, &runtime, version](std::uint64_t done, std::optional<std::uint64_t>) {
                                           last_progress_ = done;
                                           // Works out where the archive should be: the staging
                                           // path with its last extension replaced. For version
                                           // 20.11.1 the folder pelto-node_20.11.1 gives
                                           // pelto-node_20.11.tar.gz, because ".1" counts as the
                                           // extension; for version 16 there is no dot and the
                                           // suffix is just added.
                                           const fs::path staged = suite_.staging_dir(runtime.artifact, version);
                                           fs::path archive = staged;
                                           archive.replace_extension("tar.gz");
                                           archive_seen_ = archive.filename().string();
                                           archive_existed_ = fs::exists(archive);
                                         },
                                         cancel_};
    // Overrides whatever key the spec carries, so each install here verifies against the test key.
    // A bad signature therefore has to come from the signature field, not from the key.
    artifact.public_key = packages_->key.public_key();
    return install::runtime::install(suite_, runtime, artifact, version, release_id, progress);
  }

  // A small package of `entries`, signed with the test key.
  SignedArchive stub(const std::vector<TarEntry>& entries) {
    const fs::path archive = work_.path() / ("stub-" + std::to_string(stubs_++) + ".tar.gz");
    testing_support::write_tar_gz(archive, entries);
    return testing_support::sign_archive(archive, packages_->key);
  }

  // Builds the script text. The empty `for last` loop leaves the final argument in `$last`, which
  // is taken as the command, whatever options come before it. Each call is logged before it is
  // acted on, so a failing stop or start is logged too. `status` exits 0 only if the state file
  // says running; a missing file counts as stopped and gives exit code 3, as pg_ctl does when no
  // server runs.
  std::string pg_ctl_script(const PgCtlStandIn& behaviour) const {
    const std::string calls = (work_.path() / "pg_ctl.calls").string();
    const std::string state = (work_.path() / "pg_ctl.state").string();
    return "#!/bin/sh\n"
           "for last; do :; done\n"
           "echo \"$last\" >> '" +
           calls +
           "'\n"
           "case \"$last\" in\n"
           "  status) [ \"$(cat '" +
           state +
           "' 2>/dev/null)\" = running ] && exit 0; echo 'pg_ctl: no server running'; exit 3 ;;\n"
           "  stop) " +
           (behaviour.stop_fails ? "echo 'pg_ctl: server does not shut down' >&2; exit 1 ;;\n"
                                 : "echo stopped > '" + state + "' ;;\n") +
           "  start) " +
           (behaviour.start_fails ? "echo 'pg_ctl: could not start server' >&2; exit 1 ;;\n"
                                  : "echo running > '" + state + "' ;;\n") +
           "esac\n"
           "exit 0\n";
  }

  // A `pelto-postgres` package whose pg_ctl is the stand-in; `without` leaves one program out.
  std::vector<TarEntry> postgres_stub_entries(const PgCtlStandIn& behaviour = {}, std::string_view without = {}) const {
    // The other programs do nothing but exit 0: they only have to exist for the package to count
    // as complete. An empty `without` equals none of the names, so by default all four are packed.
    std::vector<TarEntry> entries{TarEntry::folder("bin/")};
    for (const std::string_view name : {"initdb", "pg_ctl", "psql", "postgres"}) {
      if (name == without) {
        continue;
      }
      const std::string body = name == "pg_ctl" ? pg_ctl_script(behaviour) : "#!/bin/sh\nexit 0\n";
      entries.push_back(TarEntry::file("bin/" + std::string(name), body, 0755));
    }
    return entries;
  }

  // Sets what the next `status` answers. The newline does no harm, since the shell's command
  // substitution strips it before the comparison with "running".
  void set_server_running(bool running) const {
    util::write_file(work_.path() / "pg_ctl.state", running ? "running\n" : "stopped\n").value();
  }
  // Returns the logged commands in call order, or an empty list if there is no log. The loop
  // relies on the newline that `echo` puts after each command: for "status\nstop\n" it cuts at 6
  // and 11 and ends at 12, the size of the text.
  std::vector<std::string> pg_ctl_calls() const {
    std::vector<std::string> calls;
    std::string text = util::read_file(work_.path() / "pg_ctl.calls").value_or("");
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      calls.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return calls;
  }
  // Drops the calls made so far, so that a later check sees only those of the next step. Removing
  // a log that does not exist is no error.
  void forget_pg_ctl_calls() const { fs::remove(work_.path() / "pg_ctl.calls"); }

  fs::path tree(const Runtime& runtime) const { return suite_.root / "runtime" / runtime.dir; }

  // Null until SetUpTestSuite succeeds and again after TearDownTestSuite; the fixture objects only
  // borrow it.
  static RealPackages* packages_;
  testing_support::TempDir work_;
  // Initialised from `work_`, which must therefore stay declared above it.
  Suite suite_{work_.path() / "data"};
  testing_support::HttpServer server_;
  // Handed to every install through its progress object. Setting it to true before the call makes
  // that install end as cancelled.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t last_progress_ = 0;
  // Name of the expected archive and whether it existed, as of the latest progress call. Both keep
  // their values after the install, when the file itself is gone.
  std::string archive_seen_;
  bool archive_existed_ = false;
  int served_ = 0;
  int stubs_ = 0;
};

RealPackages* RuntimeTest::packages_ = nullptr;

TEST_F(RuntimeTest, InstallsNodeFromASignedPackageAndWritesItsMarker) {
  ASSERT_EQ(display(install(install::runtime::NODE, packages_->node, "20.11.1", "rel-1")), "ok");

  EXPECT_THAT(testing_support::run_checked((tree(install::runtime::NODE) / "bin/node").string(), {"--version"}),
              StartsWith("v"));
  EXPECT_TRUE(install::runtime::is_installed(suite_, install::runtime::NODE));
  // The archive went beside the staging folder, its last dotted part replaced.
  EXPECT_EQ(archive_seen_, "pelto-node_20.11.tar.gz");
  EXPECT_TRUE(archive_existed_);
  // The last report must equal the full archive size, so progress has to reach the end and count
  // packed bytes, not unpacked ones.
  EXPECT_EQ(last_progress_, packages_->node.bytes.size());
  EXPECT_THAT(downloads_of(suite_), IsEmpty());

  const auto marker = install::runtime::read_marker(suite_, install::runtime::NODE);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->version, "20.11.1");
  EXPECT_EQ(marker->target, "linux-x64");
  EXPECT_EQ(marker->release_id, "rel-1");
  EXPECT_TRUE(rfc3339_utc(marker->installed_at)) << marker->installed_at;
  // Compares the file byte for byte: key order, two-space indentation and no newline at the end.
  // Only the time is taken from the marker just read, since it cannot be known beforehand.
  EXPECT_EQ(read(tree(install::runtime::NODE) / ".pelto-runtime.json"),
            "{\n  \"version\": \"20.11.1\",\n  \"target\": \"linux-x64\",\n  \"releaseId\": \"rel-1\",\n"
            "  \"installedAt\": \"" +
                marker->installed_at + "\"\n}");
}

TEST_F(RuntimeTest, InstallsPostgresWithWorkingTools) {
  ASSERT_EQ(display(install(install::runtime::POSTGRES, packages_->postgres, "17.12")), "ok");

  const fs::path bin = tree(install::runtime::POSTGRES) / "bin";
  EXPECT_THAT(testing_support::run_checked((bin / "pg_ctl").string(), {"--version"}), HasSubstr("PostgreSQL) 17."));
  EXPECT_THAT(testing_support::run_checked((bin / "postgres").string(), {"--version"}), HasSubstr("PostgreSQL) 17."));
  EXPECT_THAT(testing_support::run_checked((bin / "psql").string(), {"--version"}), HasSubstr("psql (PostgreSQL)"));
  EXPECT_TRUE(install::runtime::is_installed(suite_, install::runtime::POSTGRES));
  const auto marker = install::runtime::read_marker(suite_, install::runtime::POSTGRES);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->version, "17.12");
  // No release id was passed. It reads back as absent, but the file still holds the key with an
  // explicit null, which the next check pins down.
  EXPECT_EQ(marker->release_id, std::nullopt);
  EXPECT_THAT(read(tree(install::runtime::POSTGRES) / ".pelto-runtime.json"), HasSubstr("\"releaseId\": null,"));
  // 17.12 loses its last dotted part in the archive name, just as 20.11.1 becomes 20.11 for Node.
  EXPECT_EQ(archive_seen_, "pelto-postgres_17.tar.gz");
  EXPECT_THAT(downloads_of(suite_), IsEmpty());
}

TEST_F(RuntimeTest, ReplacingSwapsTheWholeTree) {
  ASSERT_EQ(display(install(install::runtime::NODE, packages_->node, "20.11.1")), "ok");
  // A file that no package contains: it would survive if the new package were unpacked over the
  // old tree instead of replacing it.
  util::write_file(tree(install::runtime::NODE) / "left-over.txt", "old").value();

  // The same package goes in under another version, which shows that the marker records the
  // version passed by the caller and not what the program reports.
  ASSERT_EQ(display(install(install::runtime::NODE, packages_->node, "22.1.0", "rel-2")), "ok");
  EXPECT_FALSE(fs::exists(tree(install::runtime::NODE) / "left-over.txt"));
  EXPECT_THAT(testing_support::run_checked((tree(install::runtime::NODE) / "bin/node").string(), {"--version"}),
              StartsWith("v"));
  const auto marker = install::runtime::read_marker(suite_, install::runtime::NODE);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->version, "22.1.0");
  EXPECT_EQ(marker->release_id, "rel-2");

  // The same version again is allowed and writes a new marker.
  ASSERT_EQ(display(install(install::runtime::NODE, packages_->node, "22.1.0")), "ok");
  // The earlier "rel-2" must not be carried over when the reinstall passes no release id.
  EXPECT_EQ(install::runtime::read_marker(suite_, install::runtime::NODE)->release_id, std::nullopt);
  EXPECT_THAT(downloads_of(suite_), IsEmpty());
}

TEST_F(RuntimeTest, UninstallRemovesEachRuntimeAndToleratesAbsence) {
  // An assertion rather than an expectation, because the next two lines index into the list.
  ASSERT_EQ(install::runtime::ALL.size(), 2U);
  EXPECT_EQ(install::runtime::ALL[0]->artifact, "pelto-postgres");
  EXPECT_EQ(install::runtime::ALL[1]->artifact, "pelto-node");
  ASSERT_EQ(display(install(install::runtime::POSTGRES, packages_->postgres, "17")), "ok");
  ASSERT_EQ(display(install(install::runtime::NODE, packages_->node, "20")), "ok");

  for (const Runtime* runtime : install::runtime::ALL) {
    SCOPED_TRACE(runtime->artifact);
    // No server runs: the PostgreSQL stop hook only asks and stops nothing.
    EXPECT_EQ(display(install::runtime::uninstall(suite_, *runtime)), "ok");
    EXPECT_FALSE(fs::exists(tree(*runtime)));
    EXPECT_FALSE(install::runtime::is_installed(suite_, *runtime));
    EXPECT_EQ(install::runtime::read_marker(suite_, *runtime), std::nullopt);
    // The second removal finds nothing and must still succeed, so a caller can repeat an
    // uninstall.
    EXPECT_EQ(display(install::runtime::uninstall(suite_, *runtime)), "ok");
  }
  // Only the folder of each runtime goes; the parent that holds them stays.
  EXPECT_TRUE(fs::exists(suite_.root / "runtime"));
}

// The version becomes part of the staging folder's name, so one with separators or dots in the
// wrong place could point elsewhere. The check has to come before any request, which the request
// count below proves.
TEST_F(RuntimeTest, RefusesAVersionThatIsNoFolderNameBeforeDownloading) {
  ASSERT_EQ(display(install(install::runtime::NODE, stub({TarEntry::file("bin/node", "#!/bin/sh\n", 0755)}), "1")),
            "ok");
  const std::string marker_before = read(tree(install::runtime::NODE) / ".pelto-runtime.json");
  const auto artifact = serve(stub({TarEntry::file("bin/node", "#!/bin/sh\n", 0755)}));

  // Covers path separators, the parent folder, an empty name, a leading dot, a blank, and 65
  // bytes, one more than the longest name accepted at the end of this test.
  for (const std::string& version :
       std::vector<std::string>{"1/../../x", "..", "", ".hidden", "1 0", std::string(65, '1')}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(display(install_spec(install::runtime::NODE, artifact, version)),
              "passo install_runtime falhou: versão com nome de pasta inválido: " + version);
  }
  EXPECT_EQ(server_.requests().size(), 1U);  // only the first install
  EXPECT_EQ(read(tree(install::runtime::NODE) / ".pelto-runtime.json"), marker_before);
  EXPECT_THAT(downloads_of(suite_), IsEmpty());
  // 64 bytes is still a folder name.
  EXPECT_EQ(display(install_spec(install::runtime::NODE, artifact, std::string(64, '1'))), "ok");
}

// Each case fails at or before verification, so the installed program and marker must be unchanged
// and the downloads folder empty afterwards. Version 1 is installed first to have something that
// could be damaged.
TEST_F(RuntimeTest, DownloadFailuresLeaveTheInstalledTreeAndNoArchive) {
  const auto node = [](std::string body) { return std::vector{TarEntry::file("bin/node", std::move(body), 0755)}; };
  ASSERT_EQ(display(install(install::runtime::NODE, stub(node("#!/bin/sh\necho old\n")), "1")), "ok");
  const std::string marker_before = read(tree(install::runtime::NODE) / ".pelto-runtime.json");
  const SignedArchive fresh = stub(node("#!/bin/sh\necho new\n"));
  testing_support::MinisignKey stranger;
  // The other key signs a file on disk, so the archive bytes are written out again. Its signature
  // fits the contents but comes from the wrong key.
  const fs::path fresh_file = work_.path() / "fresh.tar.gz";
  util::write_file(fresh_file, fresh.bytes).value();

  struct Case {
    const char* what;
    install::download::ArtifactSpec artifact;
    bool cancelled;
    // Compared as a prefix, because the signature error goes on with details that the test does
    // not fix.
    std::string error;
  };
  server_.answer("/missing.tar.gz", 404);
  const std::string key = packages_->key.public_key();
  const std::vector<Case> cases = {
      {"not found",
       {server_.url("/missing.tar.gz"), fresh.sha256, fresh.signature, key},
       false,
       "passo extract falhou: download respondeu 404"},
      {"wrong digest",
       {serve(fresh).url, std::string(64, '0'), fresh.signature, key},
       false,
       "checksum não confere (esperado " + std::string(64, '0') + ", obtido " + fresh.sha256 + ")"},
      {"signed by another key",
       {serve(fresh).url, fresh.sha256, stranger.sign(fresh_file), key},
       false,
       "assinatura inválida: "},
      {"unsigned",
       {serve(fresh).url, fresh.sha256, std::nullopt, key},
       false,
       "assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem"},
      {"cancelled", {serve(fresh).url, fresh.sha256, fresh.signature, key}, true, "cancelado pelo usuário"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for every case, since all of them share the one flag and a cancelled case would
    // otherwise affect any that follows it.
    cancel_->store(c.cancelled);
    EXPECT_THAT(display(install_spec(install::runtime::NODE, c.artifact, "2.0.1")), StartsWith(c.error));
    EXPECT_EQ(read(tree(install::runtime::NODE) / "bin/node"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(read(tree(install::runtime::NODE) / ".pelto-runtime.json"), marker_before);
    EXPECT_THAT(downloads_of(suite_), IsEmpty());
  }
}

TEST_F(RuntimeTest, AnArchiveThatCannotBeUnpackedStaysInDownloadsWithItsStagingFolder) {
  struct Case {
    const Runtime* runtime;
    const char* version;
    // Names expected in downloads, in sorted order with the staging folder first. The test uses
    // entry 0 to look inside that folder.
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {&install::runtime::POSTGRES, "16", {"pelto-postgres_16", "pelto-postgres_16.tar.gz"}},
      {&install::runtime::POSTGRES, "16.4", {"pelto-postgres_16.4", "pelto-postgres_16.tar.gz"}},
      {&install::runtime::NODE, "20.11.1", {"pelto-node_20.11.1", "pelto-node_20.11.tar.gz"}},
  };
  // The valid entry comes first, so finding bin/node in the staging folder shows that unpacking
  // had begun before "../evil", which would land outside the folder, was refused.
  const SignedArchive hostile = stub({TarEntry::file("bin/node", "#!/bin/sh\n", 0755), TarEntry::file("../evil", "x")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(display(install(*c.runtime, hostile, c.version)),
              "passo extract falhou: entrada de tar recusada: ../evil");
    EXPECT_EQ(downloads_of(suite_), c.left);
    EXPECT_TRUE(fs::exists(suite_.downloads_dir() / c.left[0] / "bin/node"));
    EXPECT_FALSE(fs::exists(tree(*c.runtime)));
    // Clears the leftovers, or the next case would also list the names of this one.
    fs::remove_all(suite_.downloads_dir());
  }
}

// The programs are checked in the staging folder before the server is touched. With the server
// marked as running, a stop made too early would show up in the call log.
TEST_F(RuntimeTest, APackageWithoutAProgramChangesNothingAndLeavesNothing) {
  ASSERT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries()), "16")), "ok");
  const std::string marker_before = read(tree(install::runtime::POSTGRES) / ".pelto-runtime.json");
  set_server_running(true);
  forget_pg_ctl_calls();

  EXPECT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries({}, "psql")), "17")),
            "passo install_runtime falhou: o pacote não traz bin/psql");
  EXPECT_EQ(read(tree(install::runtime::POSTGRES) / ".pelto-runtime.json"), marker_before);
  EXPECT_TRUE(fs::exists(tree(install::runtime::POSTGRES) / "bin/psql"));
  EXPECT_THAT(downloads_of(suite_), IsEmpty());
  EXPECT_THAT(pg_ctl_calls(), IsEmpty());  // the server was never asked to stop
}

TEST_F(RuntimeTest, ReplacingPostgresStopsARunningServerAndStartsItAgain) {
  ASSERT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries()), "16")), "ok");

  set_server_running(true);
  forget_pg_ctl_calls();
  ASSERT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries()), "17")), "ok");
  // The first pair comes before the swap and the second after it. The stop left the state at
  // stopped, so the second `status` finds no server and `start` follows.
  EXPECT_THAT(pg_ctl_calls(), ElementsAre("status", "stop", "status", "start"));
  EXPECT_EQ(install::runtime::read_marker(suite_, install::runtime::POSTGRES)->version, "17");

  // A stopped server stays stopped.
  set_server_running(false);
  forget_pg_ctl_calls();
  ASSERT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries()), "18")), "ok");
  EXPECT_THAT(pg_ctl_calls(), ElementsAre("status"));

  // Node has nothing to stop.
  forget_pg_ctl_calls();
  ASSERT_EQ(display(install(install::runtime::NODE, stub({TarEntry::file("bin/node", "#!/bin/sh\n", 0755)}), "1")),
            "ok");
  EXPECT_THAT(pg_ctl_calls(), IsEmpty());
}

TEST_F(RuntimeTest, AServerThatWillNotStopKeepsTheInstalledTree) {
  // The failing stop sits in the installed package, while the replacement has a working one. The
  // refusal therefore shows that the stop goes through the installed tree's pg_ctl.
  ASSERT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries({.stop_fails = true})), "16")),
            "ok");
  const std::string marker_before = read(tree(install::runtime::POSTGRES) / ".pelto-runtime.json");
  set_server_running(true);

  const std::string refused = "passo pg_ctl stop falhou: código Some(1): pg_ctl: server does not shut down";
  EXPECT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries()), "17")), refused);
  EXPECT_EQ(read(tree(install::runtime::POSTGRES) / ".pelto-runtime.json"), marker_before);
  EXPECT_THAT(downloads_of(suite_), IsEmpty());

  // Removal goes through the same stop, so it must fail with the same text and leave the programs
  // in place.
  EXPECT_EQ(display(install::runtime::uninstall(suite_, install::runtime::POSTGRES)), refused);
  EXPECT_TRUE(install::runtime::is_installed(suite_, install::runtime::POSTGRES));
}

TEST_F(RuntimeTest, AMarkerThatCannotBeWrittenLeavesTheNewTreeInstalled) {
  std::vector<TarEntry> entries = postgres_stub_entries();
  // A folder with the marker's own name makes writing the marker fail, and only after the new tree
  // has been put in place.
  entries.push_back(TarEntry::folder(".pelto-runtime.json/"));
  ASSERT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries()), "16")), "ok");
  set_server_running(true);
  forget_pg_ctl_calls();

  EXPECT_THAT(display(install(install::runtime::POSTGRES, stub(entries), "17")), StartsWith("erro de arquivo: "));
  // Presence is judged by the programs, so the new tree counts as installed although its marker
  // cannot be read.
  EXPECT_TRUE(install::runtime::is_installed(suite_, install::runtime::POSTGRES));
  EXPECT_EQ(install::runtime::read_marker(suite_, install::runtime::POSTGRES), std::nullopt);
  EXPECT_THAT(downloads_of(suite_), IsEmpty());
  // The server that ran before the failed placing runs again.
  EXPECT_THAT(pg_ctl_calls(), ElementsAre("status", "stop", "status", "start"));
}

TEST_F(RuntimeTest, AServerThatWillNotStartAgainFailsTheReplacement) {
  ASSERT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries()), "16")), "ok");
  set_server_running(true);
  const std::string not_started = "passo pg_ctl start falhou: código Some(1): pg_ctl: could not start server";

  // Placed, but the server is down: the caller must hear of it.
  EXPECT_EQ(display(install(install::runtime::POSTGRES, stub(postgres_stub_entries({.start_fails = true})), "17")),
            not_started);
  // The error does not undo the swap: version 17 is in place with its marker.
  EXPECT_EQ(install::runtime::read_marker(suite_, install::runtime::POSTGRES)->version, "17");

  // Placing failed too: its error is returned and the start failure is logged.
  std::vector<TarEntry> entries = postgres_stub_entries({.start_fails = true});
  entries.push_back(TarEntry::folder(".pelto-runtime.json/"));
  // Needed again because the stop succeeded and the start failed above, leaving the state at
  // stopped. Without it the next replacement would find no server and never try to start one.
  set_server_running(true);
  EXPECT_THAT(display(install(install::runtime::POSTGRES, stub(entries), "18")), StartsWith("erro de arquivo: "));
  EXPECT_THAT(read(suite_.launcher_log()),
              HasSubstr("  pelto-postgres: não voltou a rodar depois da troca do pacote: " + not_started + "\n"));
}

TEST_F(RuntimeTest, AnOldTreeThatCannotBeRemovedFailsWithoutLeftovers) {
  // Root is not bound by folder permissions, so the removal would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root removes read-only folders; run through tests/support/run-unprivileged.sh";
  }
  const auto node = std::vector{TarEntry::file("bin/node", "#!/bin/sh\n", 0755)};
  ASSERT_EQ(display(install(install::runtime::NODE, stub(node), "1")), "ok");
  const fs::path locked = tree(install::runtime::NODE) / "locked";
  fs::create_directories(locked);
  util::write_file(locked / "file", "x").value();
  // Without write permission on the folder, the file inside cannot be unlinked, so removing the
  // old tree fails with "Permission denied".
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);

  EXPECT_EQ(display(install(install::runtime::NODE, stub(node), "2")), "erro de arquivo: Permission denied");
  EXPECT_THAT(downloads_of(suite_), IsEmpty());
  // Gives write permission back so that the temporary folder can be cleaned up. The call throws if
  // the path is gone, so the old tree is also expected to be still in its place.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(CheckBinaries, FollowsLinksAndNamesTheFirstMissingProgram) {
  testing_support::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin / "folder");
  util::write_file(bin / "real", "x").value();
  // The target is relative to `bin`, so this link leads to the regular file next to it, while the
  // one below leads nowhere.
  fs::create_symlink("real", bin / "link");
  fs::create_symlink("gone", bin / "dangling");

  struct Case {
    std::vector<std::string_view> names;
    std::string expected;
  };
  // An empty list passes. A link counts as what it points to, and a folder does not count as a
  // program. In the last case both "missing" and "folder" are bad, and the one listed first is
  // named.
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{"real", "link"}, "ok"},
      {{"real", "folder"}, "passo install_runtime falhou: o pacote não traz bin/folder"},
      {{"dangling"}, "passo install_runtime falhou: o pacote não traz bin/dangling"},
      {{"real", "missing", "folder"}, "passo install_runtime falhou: o pacote não traz bin/missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(display(install::runtime::check_binaries(dir.path(), c.names)), c.expected);
  }
}

// Checks both directions: PostgreSQL has its programs but no marker and counts as installed; Node
// has a well-formed marker but no program and does not.
TEST(InstalledRuntime, DependsOnItsProgramsNotOnTheMarker) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  const fs::path bin = suite.runtime_bin_dir("postgres");
  fs::create_directories(bin);
  for (const char* name : {"initdb", "pg_ctl", "psql", "postgres"}) {
    util::write_file(bin / name, "x").value();
  }
  EXPECT_TRUE(install::runtime::is_installed(suite, install::runtime::POSTGRES));
  EXPECT_FALSE(install::runtime::is_installed(suite, install::runtime::NODE));

  // The marker lies one level above `bin`, so the parent is created and `bin` itself stays absent.
  fs::create_directories(suite.runtime_bin_dir("node").parent_path());
  util::write_file(suite.runtime_bin_dir("node").parent_path() / ".pelto-runtime.json",
                   R"({"version":"1","target":"linux-x64","installedAt":"x"})")
      .value();
  EXPECT_FALSE(install::runtime::is_installed(suite, install::runtime::NODE));
}

TEST(RuntimeMarkerReading, AcceptsOnlyTheWrittenShape) {
  testing_support::TempDir dir;
  const Suite suite{dir.path()};
  // Spelled out rather than taken from the layout helpers, so the test also fixes where the marker
  // is looked for.
  const fs::path file = dir.path() / "runtime/node/.pelto-runtime.json";
  fs::create_directories(file.parent_path());

  struct Case {
    const char* what;
    // Absent means that no file is written at all, unlike an empty string, which writes an empty
    // file.
    std::optional<std::string> text;
    std::optional<RuntimeMarker> expected;
  };
  const RuntimeMarker with_id{"20", "linux-x64", "r1", "2026-01-02T03:04:05+00:00"};
  const RuntimeMarker without_id{"20", "linux-x64", std::nullopt, "2026-01-02T03:04:05+00:00"};
  // A null and a missing release id read the same, and unknown keys and trailing whitespace are
  // tolerated. A missing required key, a repeated key, a wrong type or any text after the object
  // makes the whole marker unreadable instead of giving a partly filled one.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"complete",
       R"({"version":"20","target":"linux-x64","releaseId":"r1","installedAt":"2026-01-02T03:04:05+00:00"})", with_id},
      {"release id null",
       R"({"version":"20","target":"linux-x64","releaseId":null,"installedAt":"2026-01-02T03:04:05+00:00"})",
       without_id},
      {"release id missing", R"({"version":"20","target":"linux-x64","installedAt":"2026-01-02T03:04:05+00:00"})",
       without_id},
      {"extra key and trailing blanks",
       "{\"version\":\"20\",\"target\":\"linux-x64\",\"installedAt\":\"2026-01-02T03:04:05+00:00\",\"x\":1}\n \n",
       without_id},
      {"no installedAt", R"({"version":"20","target":"linux-x64","releaseId":"r1"})", std::nullopt},
      {"text after the object", R"({"version":"20","target":"linux-x64","installedAt":"2026-01-02T03:04:05+00:00"} x)",
       std::nullopt},
      {"key twice", R"({"version":"20","version":"21","target":"linux-x64","installedAt":"2026-01-02T03:04:05+00:00"})",
       std::nullopt},
      {"version not a string", R"({"version":20,"target":"linux-x64","installedAt":"2026-01-02T03:04:05+00:00"})",
       std::nullopt},
      {"release id not a string",
       R"({"version":"20","target":"linux-x64","releaseId":7,"installedAt":"2026-01-02T03:04:05+00:00"})",
       std::nullopt},
      {"not an object", R"(["20"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the previous case, so that a case without text really meets a missing
    // file. Nothing is there the first time, which is no error.
    fs::remove(file);
    if (c.text) {
      util::write_file(file, *c.text).value();
    }
    EXPECT_EQ(install::runtime::read_marker(suite, install::runtime::NODE), c.expected);
  }
}

}  // namespace
