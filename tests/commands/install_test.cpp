// `install_release` and `install_runtime` end to end: a signed release on a loopback server is
// installed and started, a slow one is cancelled, and a second install of the same app while
// one runs is refused.

#include "commands/install.h"

#include "install/runtime.h"
#include "install/settings.h"
#include "services/supervise.h"
#include "support/commands.h"
#include "support/matchers.h"
#include "support/node_app.h"
#include "support/release_host.h"
#include "support/runtime_packages.h"
#include "support/timing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::CommandHome;
using testing_support::FailsWith;
using testing_support::IsOk;
using testing_support::json;
using testing_support::RecordingSink;
using testing_support::shown;
using util::json::Json;

// The same name is written out in the plans, log lines and messages below, so they have to change
// together with it.
constexpr const char* kApp = "demo-app";

// Every test has its own data root and its own release host, so markers, settings and logs do not
// carry over. The child process check in `TearDown` covers the whole program, however, so a
// process left by one test would also fail the next.
class Installs : public testing::Test {
 protected:
  // The "start" step launches a node app, which needs the runtime in place under the data root.
  void SetUp() override { testing_support::install_node_runtime(home_.suite().root); }

  void TearDown() override {
    // Also runs after tests that started nothing, so stopping an app that is not running has to
    // count as success.
    EXPECT_TRUE(supervise::detail::stop(home_.suite(), kApp, testing_support::kQuickStop).has_value());
    EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }))
        << "a started process was left running";
  }

  // An install request for `kApp` whose package is `artifact`.
  static Json request(const install::download::ArtifactSpec& artifact, const std::string& steps) {
    // `steps` is pasted in as raw JSON and must be a valid array. The null `fromVersion` is what
    // the log shows as "nada".
    Json object = json(fmt::format(R"({{"app":"{}","fromVersion":null,"toVersion":"1.0.0","steps":{}}})", kApp, steps));
    // These are set as JSON values instead of being formatted into the text, so they need no
    // escaping.
    object["url"] = artifact.url;
    object["sha256"] = artifact.sha256;
    object["signature"] = artifact.signature ? Json(*artifact.signature) : Json(nullptr);
    object["releaseId"] = "rel-1";
    return object;
  }

  // The command looks for its plan under "request". Tests that call the body directly give the
  // bare plan to `InstallRequest::from_command` instead.
  static Json args(const Json& request) {
    Json object = Json::object();
    object["request"] = request;
    return object;
  }

  CommandHome home_;
  testing_support::ReleaseHost host_;
};

TEST_F(Installs, AReleaseIsInstalledStartedAndRecordedAsShouldBeRunning) {
  const auto artifact = host_.publish(testing_support::node_app_files("1.0.0"));
  const auto plan = request(artifact, R"([{"kind":"extract"},{"kind":"swap"},{"kind":"start","service":"demo-app"}])");
  bool paused_while_downloading = false;
  // Progress events are emitted while the package downloads, which gives the test a moment to look
  // at the pause from inside the install. Each event overwrites the flag, so it ends up with what
  // the last one saw.
  home_.sink().on_emit(
      [&](const RecordingSink::Event&) { paused_while_downloading = home_.app().maintenance.suspenso(kApp); });

  const auto read = commands::InstallRequest::from_command(plan);
  ASSERT_THAT(read, IsOk());
  // The body runs on this thread, with the key the release was signed with and a cancel flag that
  // stays false.
  const auto outcome = commands::install_release_blocking(home_.app_with_key(host_.key().public_key()), *read,
                                                          std::make_shared<std::atomic<bool>>(false));
  ASSERT_THAT(outcome, IsOk());
  // Compared as text, so the order of the fields and the explicit nulls are part of what the UI is
  // promised.
  EXPECT_EQ(outcome->body(), R"({"status":"succeeded","failedStep":null,"error":null,"backupId":null,"recovery":[]})");

  EXPECT_TRUE(paused_while_downloading);
  EXPECT_FALSE(home_.app().maintenance.suspenso(kApp)) << "the pause ends with the body";
  const auto events = home_.sink().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["platform"], kApp);
  EXPECT_TRUE(supervise::status(home_.suite(), kApp).has_value());
  EXPECT_THAT(install::settings::Settings::load(home_.suite()).should_be_running, ElementsAre(kApp));
  // The whole log is matched: one opening line with the step count, one line for each of the three
  // steps, and one closing line.
  EXPECT_THAT(home_.log_lines(),
              ElementsAre("install_release demo-app nada -> 1.0.0 (3 passos)", "  extract 1.0.0 ok", "  swap 1.0.0 ok",
                          "  start demo-app ok", "install_release demo-app terminou em Succeeded"));
}

TEST_F(Installs, AFailedInstallIsAnOutcomeAndLeavesTheRecordAlone) {
  auto artifact = host_.publish(testing_support::node_app_files("1.0.0"));
  // The file and its hash remain correct, so the refusal comes from the signature alone.
  artifact.signature = std::nullopt;
  const auto answer = commands::install_release_blocking(
      home_.app_with_key(host_.key().public_key()),
      commands::InstallRequest::from_command(request(artifact, R"([{"kind":"extract"}])")).value(),
      std::make_shared<std::atomic<bool>>(false));
  // A failed install is still a successful answer. The failure is in `status` and `error`, so a
  // caller that checks just the `Expected` would miss it.
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->status, install::executor::InstallStatus::RolledBack);
  ASSERT_TRUE(answer->error.has_value());
  EXPECT_THAT(home_.log_lines().back(),
              testing::StartsWith("install_release demo-app terminou em RolledBack — assinatura inválida: "));
  EXPECT_THAT(install::settings::Settings::load(home_.suite()).should_be_running, IsEmpty());
}

// The first install of an app whose plan stops it first, as the connector's does: the stop finds
// nothing running, so the cancelled install starts nothing again and ends as cancelled.
TEST_F(Installs, ASecondInstallOfTheSameAppIsRefusedAndTheFirstStaysCancellable) {
  // 3000 pieces of 1024 bytes, 20 ms apart, take about a minute, which leaves ample time to cancel
  // halfway.
  host_.server().trickle("/lento.tar.gz", std::string(1024, 'z'), 3000, 20ms);
  // Neither the hash nor the signature could match. The install is cancelled before either of them
  // matters.
  const install::download::ArtifactSpec slow{host_.server().url("/lento.tar.gz"), std::string(64, 'a'), "x",
                                             host_.key().public_key()};
  const Json first = args(request(slow, R"([{"kind":"stop","service":"demo-app"},{"kind":"extract"}])"));
  // The command blocks until the install ends, so it needs a thread of its own. If an assertion
  // returns early, the future's destructor waits for that thread, which keeps `first` and `home_`
  // valid for it.
  auto running = std::async(std::launch::async, [&] { return home_.run("install_release", first); });
  // The first event shows that the download is under way and the app is taken. Without this wait
  // the second request could get in first and become the one that runs.
  ASSERT_TRUE(home_.sink().wait_for([](const RecordingSink::Event&) { return true; }));

  // `shown` puts "!" before an error, and a command that succeeds with nothing to say shows as
  // "null".
  EXPECT_EQ(shown(home_.run("install_release", first)), "!já existe uma instalação de demo-app em andamento");
  EXPECT_EQ(shown(home_.run("cancel_install", json(R"({"platform":"demo-app"})"))), "null");
  ASSERT_EQ(running.wait_for(testing_support::patient(testing_support::kPatience)), std::future_status::ready);
  const auto answer = running.get();
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["status"], "cancelled");
  // The package was still downloading, and that counts against "extract", the step that needs it.
  EXPECT_EQ((*answer)["failedStep"], "extract");
  EXPECT_EQ((*answer)["error"], "cancelado pelo usuário");
  EXPECT_EQ((*answer)["recovery"], Json::array());

  const auto lines = home_.log_lines();
  // The refused request leaves no opening line of its own, so the count stays at one.
  EXPECT_EQ(std::ranges::count(lines, "install_release demo-app nada -> 1.0.0 (2 passos)"), 1);
  EXPECT_EQ(lines.back(), "install_release demo-app terminou em Cancelled — cancelado pelo usuário");
  // The flag goes away with the install. Were it left behind, the app would look busy and could
  // not be installed again.
  EXPECT_FALSE(home_.app().cancel_flags->contains(kApp));
  EXPECT_EQ(shown(home_.run("cancel_install", json(R"({"platform":"demo-app"})"))),
            "!nenhuma instalação de demo-app em andamento");
}

// The Node.js runtime package, built from Debian's node and signed.
class Runtimes : public testing::Test {
 protected:
  // Building and packing the tree is done once for the suite. The tests only read the result, so
  // they can share it.
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  struct World {
    testing_support::TempDir dir;
    testing_support::MinisignKey key;
    testing_support::HttpServer server;
    testing_support::SignedArchive package;
    // The order matters: the tree is packed, the archive signed, and then the signed bytes are
    // served, so that hash, signature and download all describe the same file.
    World() {
      testing_support::build_node_tree(dir.path() / "tree");
      testing_support::pack_tree(dir.path() / "tree", dir.path() / "node.tar.gz");
      package = testing_support::sign_archive(dir.path() / "node.tar.gz", key);
      server.serve("/node.tar.gz", package.bytes);
      server.trickle("/lento.tar.gz", std::string(1024, 'n'), 3000, 20ms);
    }
  };

  // Fills the request by position: version, release id, address, hash, signature. The hash is that
  // of the real package whatever `path` says.
  static commands::RuntimeRequest runtime_request(const std::string& path, std::optional<std::string> signature) {
    return {"20.1.0", "rel-node", world_->server.url(path), world_->package.sha256, std::move(signature)};
  }

  CommandHome home_;
  static World* world_;
};

Runtimes::World* Runtimes::world_ = nullptr;

TEST_F(Runtimes, ASignedPackageIsInstalledWithProgressAndItsFlagIsGoneAfterwards) {
  const auto installed = commands::install_runtime_blocking(home_.app_with_key(world_->key.public_key()), "pelto-node",
                                                            runtime_request("/node.tar.gz", world_->package.signature),
                                                            std::make_shared<std::atomic<bool>>(false));
  ASSERT_THAT(installed, IsOk());
  EXPECT_EQ(install::runtime::read_marker(home_.suite(), install::runtime::NODE)->version, "20.1.0");
  const auto lines = home_.log_lines();
  // Guards `front` and `back`. Lines in between are left open.
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines.front(), "install_runtime pelto-node 20.1.0");
  EXPECT_EQ(lines.back(), "  pelto-node instalado");
  const auto events = home_.sink().events();
  ASSERT_FALSE(events.empty());
  // `{0}` is used twice, so the last event must report as many bytes downloaded as the total,
  // which is the size of the package.
  EXPECT_EQ(util::json::compact(events.back().payload),
            fmt::format(R"({{"platform":"pelto-node","downloaded":{0},"total":{0}}})", world_->package.bytes.size()));

  // The poll sees the new runtime at once. The other one is still listed, with a null version,
  // because nothing installed it.
  const auto state = home_.run("local_state");
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(util::json::compact((*state)["runtimes"]),
            R"([{"platform":"pelto-postgres","version":null},{"platform":"pelto-node","version":"20.1.0"}])");
}

TEST_F(Runtimes, AnUnsignedPackageIsRefused) {
  const auto installed = commands::install_runtime_blocking(home_.app_with_key(world_->key.public_key()), "pelto-node",
                                                            runtime_request("/node.tar.gz", std::nullopt),
                                                            std::make_shared<std::atomic<bool>>(false));
  ASSERT_THAT(installed,
              FailsWith("assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem"));
  // The message in the log is the very one the caller gets, after the platform's name.
  EXPECT_EQ(home_.log_lines().back(), "  pelto-node FALHOU: " + installed.error());
  EXPECT_FALSE(install::runtime::is_installed(home_.suite(), install::runtime::NODE));
}

TEST_F(Runtimes, CancelInstallStopsASlowRuntimeDownload) {
  // The platform stands beside "request" here, whereas an app install names its app inside it. No
  // `releaseId` is sent, and the request is accepted without one.
  Json arguments = json(R"({"platform":"pelto-node"})");
  arguments["request"] = json(fmt::format(R"({{"version":"20.1.0","url":"{}","sha256":"{}","signature":"x"}})",
                                          world_->server.url("/lento.tar.gz"), std::string(64, 'b')));
  auto running = std::async(std::launch::async, [&] { return home_.run("install_runtime", arguments); });
  // As with apps, the first event proves that this install holds the platform before the second
  // one is tried.
  ASSERT_TRUE(home_.sink().wait_for([](const RecordingSink::Event&) { return true; }));
  EXPECT_EQ(shown(home_.run("install_runtime", arguments)), "!já existe uma instalação de pelto-node em andamento");
  EXPECT_EQ(shown(home_.run("cancel_install", json(R"({"platform":"pelto-node"})"))), "null");
  ASSERT_EQ(running.wait_for(testing_support::patient(testing_support::kPatience)), std::future_status::ready);
  // A cancelled runtime install is a plain error, unlike that of an app, which answers an outcome
  // with the status "cancelled".
  EXPECT_EQ(shown(running.get()), "!cancelado pelo usuário");
  EXPECT_EQ(home_.log_lines().back(), "  pelto-node FALHOU: cancelado pelo usuário");
  EXPECT_FALSE(home_.app().cancel_flags->contains("pelto-node"));
  // One opening line for two requests: the refused one did not get as far as the log.
  EXPECT_THAT(home_.log_lines(), Contains("install_runtime pelto-node 20.1.0").Times(1));
}

}  // namespace
