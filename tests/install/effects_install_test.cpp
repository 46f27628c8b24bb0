// Whole installs through the executor over the logged real effects: a signed release served
// on loopback replaces a running older version, or fails and leaves the old one running.

#include "install/effects.h"
#include "install/executor.h"
#include "install/layout.h"
#include "install/logged.h"
#include "install/marker.h"
#include "services/supervise.h"
#include "services/supervise/supervised_apps.h"
#include "services/supervise_detail.h"
#include "support/loopback_client.h"
#include "support/matchers.h"
#include "support/node_app.h"
#include "support/release_host.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/json.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install::executor::InstallStatus;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::TarEntry;
using testing_support::TempDir;

using testing_support::kQuickStop;
using testing_support::read_text;

using testing_support::lines_of;
using testing_support::patient_ms;

// Each test lays out an old version, starts it under real supervision, and passes a plan and a
// signed package to `run`. It then checks the outcome, the files, the release marker and what the
// live app answers. The apps are real child processes, so TearDown has to stop them before the
// temporary folder goes.
class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(suite_.ensure().has_value());
    testing_support::install_node_runtime(dir_.path());
    fs::create_directories(xdg_dir_ / "pelto-bravik");
  }

  void TearDown() override {
    // Both apps are stopped after every test, though a test starts only one of them, so stopping
    // an app that is not running must count as success.
    for (const auto& app : {"pelto-sarn", "pelto-bravik"}) {
      EXPECT_TRUE(supervise::detail::stop(suite_, app, kQuickStop).has_value()) << app;
    }
    EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }))
        << "a started process was left running";
  }

  // Version 1.0.0 of the store server installed and running, with its secrets.
  void install_running_sarn() {
    // The files, the `.env` and the marker are in place before the start, and the helper waits for
    // an answer, so the install that follows meets an app that is really up.
    testing_support::write_files(suite_.app_dir("pelto-sarn"), testing_support::node_app_files("1.0.0"));
    util::write_file(suite_.app_env_file("pelto-sarn"), "SEGREDO=antigo\n", 0600).value();
    ASSERT_TRUE(install::effects::stamp_release(suite_, "pelto-sarn", "1.0.0", "rel-1").has_value());
    ASSERT_TRUE(supervise::start(suite_, "pelto-sarn").has_value());
    ASSERT_TRUE(version_answering("pelto-sarn", "1.0.0"));
  }

  // True once the app's /health, on the port it listens on, names `version`.
  bool version_answering(const std::string& app, const std::string& version) {
    // Asks for the port on every try, since a restarted app may take a while to listen and need
    // not use the same one. An answer must have status 200 as well as the right version: a new
    // release that names 2.0.0 with a 500 does not count.
    return testing_support::eventually([&] {
      const auto port = supervise::local_port(suite_, app);
      if (!port) {
        return false;
      }
      const auto answer = testing_support::curl_request("GET", fmt::format("http://127.0.0.1:{}/health", *port), {}, {},
                                                        std::chrono::seconds(2));
      return answer && answer->status == 200 &&
             util::json::parse_strict(answer->body).value_or(util::json::Json())["version"] == version;
    });
  }

  // The progress callback keeps the latest byte count in `downloaded_` and the effects share
  // `cancel_`, which is how a test can follow a download and cancel it from another thread. The
  // effects end with this function, so their clean-up is done before the caller checks anything.
  install::executor::Outcome run(const std::string& plan_text, install::download::ArtifactSpec artifact) {
    const auto plan = install::executor::Plan::parse(plan_text);
    EXPECT_THAT(plan, IsOk());
    artifact.public_key = host_.key().public_key();
    auto real = std::make_unique<install::effects::RealEffects>(
        suite_, std::make_shared<supervise::SupervisedApps>(), std::move(artifact), "rel-2",
        [this](std::uint64_t done, std::optional<std::uint64_t>) { downloaded_ = done; }, cancel_);
    install::log::Logged logged(std::move(real), suite_);
    return install::executor::run(*plan, logged);
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> texts;
    // Drops each line's first word and the one space after it. A step line "T   backup ok" becomes
    // "  backup ok", keeping the two spaces that the expected texts begin with. A line with no
    // space is kept whole, because npos + 1 wraps to 0.
    for (const auto& line : lines_of(read_text(suite_.launcher_log()))) {
      texts.push_back(line.substr(line.find(' ') + 1));
    }
    return texts;
  }

  TempDir dir_;
  install::layout::Suite suite_{dir_.path()};
  fs::path xdg_dir_ = dir_.path() / "xdg";
  ScopedEnv xdg_{"XDG_DATA_HOME", xdg_dir_.c_str()};
  testing_support::ReleaseHost host_;
  // Shared with the effects and atomic, because the canceller thread sets it while the install
  // runs.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> downloaded_{0};
};

// The backup and the archive come before the swap, so a later failure has both a dump and a ZIP to
// go back to. Migration and seeding run while the app is stopped. The timeouts are %NAME% marks
// and not fmt fields, which would need every JSON brace doubled.
constexpr const char* kSarnPlan = R"({
  "app": "pelto-sarn", "fromVersion": "1.0.0", "toVersion": "2.0.0",
  "steps": [
    {"kind": "backup"},
    {"kind": "stop", "service": "pelto-sarn"},
    {"kind": "archive"},
    {"kind": "extract"},
    {"kind": "swap"},
    {"kind": "migrate", "timeout_ms": %STEP%},
    {"kind": "run_script", "path": "scripts/seed.js", "timeout_ms": %STEP%},
    {"kind": "start", "service": "pelto-sarn"},
    {"kind": "healthcheck", "url": "http://127.0.0.1:3000/health", "timeout_ms": %HEALTH%}
  ]
})";

// `plan` with every `%NAME%` of `values` replaced.
std::string filled(std::string plan, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    // The search resumes after the inserted value, so a value that contains its own name is not
    // replaced again. With "%STEP%" found at 10 and the value "5000", the next search starts at
    // 14.
    for (auto at = plan.find(name); at != std::string::npos; at = plan.find(name, at + value.size())) {
      plan.replace(at, name.size(), value);
    }
  }
  return plan;
}

// The store server's plan with a healthcheck that waits `health_timeout_ms`: long on a success
// path, short where the new version must fail it.
std::string sarn_plan(std::uint64_t health_timeout_ms) {
  // The migration and the script always get the patient limit; only the healthcheck's limit
  // varies. sarn_plan(1500) turns %HEALTH% into 1500.
  return filled(kSarnPlan, {{"%STEP%", std::to_string(patient_ms())}, {"%HEALTH%", std::to_string(health_timeout_ms)}});
}

TEST_F(InstallTest, AFlatAppIsReplacedByItsNewRelease) {
  install_running_sarn();
  auto files = testing_support::node_app_files("2.0.0");
  // The package brings an `.env` of its own, with another secret, to show that the installed one
  // wins.
  files.push_back(TarEntry::file(".env", "SEGREDO=do-pacote\n", 0600));
  const auto artifact = host_.publish(files);

  const auto outcome = run(sarn_plan(patient_ms()), artifact);
  ASSERT_EQ(outcome.status, InstallStatus::Succeeded) << outcome.body();
  // The id carries the old version, since the backup is taken before the code is replaced.
  EXPECT_EQ(outcome.backup_id, "bk-1.0.0");
  EXPECT_TRUE(outcome.recovery.empty());

  EXPECT_TRUE(version_answering("pelto-sarn", "2.0.0"));
  const fs::path app = suite_.app_dir("pelto-sarn");
  EXPECT_EQ(read_text(app / ".env"), "SEGREDO=antigo\n");
  // The file names 2.0.0, so it was the new release's migration that ran.
  EXPECT_EQ(read_text(app / "migrated.txt"), "2.0.0\n");
  EXPECT_EQ(read_text(app / "scripts" / "seeded.txt"), "2.0.0");
  const auto marker = install::marker::ReleaseMarker::read(app);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->version, "2.0.0");
  EXPECT_EQ(marker->release_id, "rel-2");
  EXPECT_GT(downloaded_.load(), 0U);
  EXPECT_TRUE(fs::is_empty(suite_.downloads_dir())) << "the package and its unpacked folder are gone";
  // The distance to a default-made iterator is the number of entries: one install leaves one entry
  // in the app's backups.
  EXPECT_EQ(std::distance(fs::directory_iterator(suite_.backups_dir() / "pelto-sarn"), fs::directory_iterator()), 1);

  const auto log = log_lines();
  // This checks that each line is there, not the order they come in.
  for (const std::string line :
       {"  backup ok", "  stop pelto-sarn ok", "  archive 1.0.0 ok", "  extract 2.0.0 ok", "  swap 2.0.0 ok",
        "  migrate ok", "  start pelto-sarn ok", "  healthcheck http://127.0.0.1:3000/health ok"}) {
    EXPECT_THAT(log, Contains(line));
  }
  // The log names the script by its path in the staging folder, although the step comes after the
  // swap and the file it writes is found in the app folder.
  EXPECT_THAT(log, Contains(fmt::format("  run_script {} ok",
                                        (suite_.staging_dir("pelto-sarn", "2.0.0") / "scripts/seed.js").string())));
}

TEST_F(InstallTest, AFailingHealthcheckBringsTheOldVersionBack) {
  install_running_sarn();
  auto files = testing_support::node_app_files("2.0.0");
  files.push_back(TarEntry::file("health-status", "500"));
  // The healthcheck is meant to fail and uses up its whole limit, so a short one keeps the test
  // quick.
  const auto outcome = run(sarn_plan(1500), host_.publish(files));

  ASSERT_EQ(outcome.status, InstallStatus::RolledBack) << outcome.body();
  EXPECT_EQ(outcome.failed_step, "healthcheck");
  EXPECT_THAT(outcome.error.value_or(""), StartsWith("passo healthcheck falhou: http://127.0.0.1:"));
  // The 1500 is the limit given to the plan above. The port is left out of both checks on the
  // message.
  EXPECT_THAT(outcome.error.value_or(""), HasSubstr("/health não respondeu em 1500 ms"));
  EXPECT_EQ(outcome.backup_id, "bk-1.0.0");
  // The order matters: the new version is stopped before its code is replaced, and the code comes
  // back before the database because the old version's own restore program does that part. The app
  // starts last, on old code and old data.
  EXPECT_THAT(outcome.recovery, ElementsAre("serviço pelto-sarn parado", "código restaurado do ZIP",
                                            "banco restaurado do dump", "serviço pelto-sarn de volta no ar"));

  EXPECT_TRUE(version_answering("pelto-sarn", "1.0.0"));
  const fs::path app = suite_.app_dir("pelto-sarn");
  EXPECT_EQ(install::marker::ReleaseMarker::read(app)->version, "1.0.0");
  EXPECT_EQ(read_text(app / ".env"), "SEGREDO=antigo\n");
  EXPECT_EQ(read_text(app / "restored.txt"), "bk-1.0.0") << "the old version's restore program ran";
  EXPECT_FALSE(fs::exists(app / "migrated.txt")) << "the code came back as archived";
}

TEST_F(InstallTest, ACancelDuringTheDownloadLeavesTheOldVersionRunning) {
  install_running_sarn();
  const auto artifact = host_.publish(testing_support::node_app_files("2.0.0"));
  // The package starts to arrive, then the line goes quiet until the user cancels.
  auto& server = host_.server();
  // The two bytes are the start of a gzip stream, enough for the progress callback to report
  // something while the package stays incomplete.
  server.stall_after("/lento.tar.gz", "\x1f\x8b", 4096);
  std::jthread canceller([&] {
    // Once the first bytes are in, the download is under way.
    EXPECT_TRUE(testing_support::eventually([&] { return downloaded_.load() > 0; }));
    // Set even when the wait above failed, because the download would otherwise have nobody to end
    // it.
    cancel_->store(true);
  });
  // The hash and signature belong to the real package, but the stalled download never gets far
  // enough to be complete. `run` sets the public key again.
  const auto outcome = run(sarn_plan(patient_ms()),
                           {server.url("/lento.tar.gz"), artifact.sha256, artifact.signature, artifact.public_key});

  ASSERT_EQ(outcome.status, InstallStatus::Cancelled) << outcome.body();
  EXPECT_EQ(outcome.failed_step, "extract");
  EXPECT_EQ(outcome.error, "cancelado pelo usuário");
  // Only the restart is listed: the app had been stopped, but the cancel came before the swap, so
  // there is no code or database to bring back.
  EXPECT_THAT(outcome.recovery, ElementsAre("serviço pelto-sarn de volta no ar"));
  EXPECT_TRUE(version_answering("pelto-sarn", "1.0.0"));
  EXPECT_EQ(install::marker::ReleaseMarker::read(suite_.app_dir("pelto-sarn"))->version, "1.0.0");
  EXPECT_FALSE(fs::exists(suite_.downloads_dir() / "pelto-sarn_2.0.tar.gz"));
  EXPECT_THAT(log_lines(), Contains("  extract 2.0.0 FALHOU: cancelado pelo usuário"));
}

TEST_F(InstallTest, ARollbackLeavesRunningAnAppThatRanBeforeTheInstall) {
  install_running_sarn();
  // Kept to compare process ids at the end.
  const auto before = supervise::status(suite_, "pelto-sarn");
  ASSERT_TRUE(before.has_value());
  // The app answers its health check with 500: the start finds it running and launches
  // nothing, so the rollback has nothing of its own to stop.
  util::write_file(suite_.app_dir("pelto-sarn") / "health-status", "500").value();
  // The plan neither stops nor extracts anything, so an empty artifact is enough.
  const auto outcome = run(R"({
    "app": "pelto-sarn", "fromVersion": "1.0.0", "toVersion": "1.0.0",
    "steps": [
      {"kind": "start", "service": "pelto-sarn"},
      {"kind": "healthcheck", "url": "http://127.0.0.1:3000/health", "timeout_ms": 600}
    ]
  })",
                           {});

  ASSERT_EQ(outcome.status, InstallStatus::RolledBack) << outcome.body();
  EXPECT_THAT(outcome.recovery, testing::IsEmpty());
  const auto after = supervise::status(suite_, "pelto-sarn");
  ASSERT_TRUE(after.has_value()) << "the app that ran before the install was stopped";
  // The same pid shows that the process was never replaced. A version check could not tell it from
  // a restarted copy of the same release.
  EXPECT_EQ(after->pid, before->pid);
}

TEST_F(InstallTest, TheConnectorMovesToANewVersionFolder) {
  // One free port goes into both the connector's local-api.json and its `.env`, and the two must
  // agree.
  const std::uint16_t port = testing_support::free_port();
  util::write_file(xdg_dir_ / "pelto-bravik" / "local-api.json", fmt::format(R"({{"port":{}}})", port)).value();
  util::write_file(xdg_dir_ / "pelto-bravik" / "admin.token", "segredo\n").value();
  const fs::path app = suite_.app_dir("pelto-bravik");
  testing_support::write_files(suite_.versions_dir("pelto-bravik") / "1.0.0",
                               testing_support::connector_files("1.0.0"));
  // The pointer is written before the start, since it is what tells which version folder is the
  // installed one.
  ASSERT_TRUE(install::layout::write_pointer(app, "current", "1.0.0").has_value());
  util::write_file(suite_.app_env_file("pelto-bravik"), fmt::format("PORT={}\nADMIN_TOKEN=segredo\n", port), 0600)
      .value();
  ASSERT_TRUE(supervise::start(suite_, "pelto-bravik").has_value());
  ASSERT_TRUE(version_answering("pelto-bravik", "1.0.0"));

  // The healthcheck URL names port 5000 while the connector was given a free one, so success
  // depends on the check going to the port the app really has.
  const auto outcome = run(filled(R"({
    "app": "pelto-bravik", "fromVersion": "1.0.0", "toVersion": "2.0.0",
    "steps": [
      {"kind": "stop", "service": "pelto-bravik"},
      {"kind": "archive"},
      {"kind": "extract"},
      {"kind": "swap"},
      {"kind": "migrate"},
      {"kind": "start", "service": "pelto-bravik"},
      {"kind": "healthcheck", "url": "http://127.0.0.1:5000/health", "timeout_ms": %HEALTH%}
    ]
  })",
                                  {{"%HEALTH%", std::to_string(patient_ms())}}),
                           host_.publish(testing_support::connector_files("2.0.0")));

  ASSERT_EQ(outcome.status, InstallStatus::Succeeded) << outcome.body();
  EXPECT_TRUE(version_answering("pelto-bravik", "2.0.0"));
  EXPECT_EQ(install::layout::read_pointer(app, "current"), "2.0.0");
  // The version that was current becomes `previous`, and its folder is kept, as the last check of
  // this test confirms.
  EXPECT_EQ(install::layout::read_pointer(app, "previous"), "1.0.0");
  const fs::path folder = suite_.versions_dir("pelto-bravik") / "2.0.0";
  EXPECT_EQ(read_text(folder / "migrated.txt"), "2.0.0\n") << "migrated in the current version folder";
  // The marker is expected twice, in the version folder and beside the pointers, and both must
  // name the version that `current` names.
  EXPECT_EQ(install::marker::ReleaseMarker::read(folder)->version, "2.0.0");
  EXPECT_EQ(install::marker::ReleaseMarker::read(app)->version, "2.0.0");
  EXPECT_EQ(read_text(suite_.app_env_file("pelto-bravik")), fmt::format("PORT={}\nADMIN_TOKEN=segredo\n", port));
  EXPECT_TRUE(fs::is_directory(suite_.versions_dir("pelto-bravik") / "1.0.0"));
}

}  // namespace
