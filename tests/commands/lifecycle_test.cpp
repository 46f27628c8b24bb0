// Apps started, stopped, removed, opened and listed through the commands, with real node
// processes, and the local state as the UI polls it.

#include "commands/lifecycle.h"
#include "commands/lifecycle_detail.h"

#include "commands/environment.h"
#include "commands/local_state.h"
#include "commands/machine/machine.h"
#include "install/env_file.h"
#include "install/marker.h"
#include "install/settings.h"
#include "services/supervise.h"
#include "support/commands.h"
#include "support/matchers.h"
#include "support/node_app.h"
#include "support/timing.h"
#include "util/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::CommandHome;
using testing_support::FailsWith;
using testing_support::IsOk;
using testing_support::json;
using testing_support::shown;
using util::json::Json;

// Writes `text` to `path`, its folders created.
[[nodiscard]] bool put(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  // Failing to create the folders throws, while a failed write comes back as false. Tests that
  // write env files pass 0600 as the mode.
  fs::create_directories(path.parent_path());
  return util::write_file(path, text, mode).has_value();
}

// Tests run real processes under a data root of their own. Whatever a test starts has to be listed
// in `started_`, either by the `start` helper or by hand when it goes through the command, because
// `TearDown` stops just those apps and then expects no child process to be left.
class Lifecycle : public testing::Test {
 protected:
  void SetUp() override { testing_support::install_node_runtime(home_.suite().root); }

  void TearDown() override {
    // Some apps here were already stopped or even removed by their test. Stopping them again has
    // to succeed all the same.
    for (const auto& app : started_) {
      EXPECT_TRUE(supervise::detail::stop(suite(), app, testing_support::kQuickStop).has_value()) << app;
    }
    EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }))
        << "a started process was left running";
  }

  const install::layout::Suite& suite() const { return home_.suite(); }

  // The test app's files and its release marker in `apps/<folder>`, naming `platform`.
  void install_app(const std::string& folder, const std::string& platform, const std::string& version = "1.0.0") {
    // Folder and marker name are separate parameters so that a test can make them disagree. The
    // release id is derived from the version, for example "rel-2.1.0" for 2.1.0, and the fixed
    // date reappears in the expected local state.
    testing_support::write_files(suite().app_dir(folder), testing_support::node_app_files(version));
    ASSERT_TRUE(install::marker::ReleaseMarker::write(
                    suite().app_dir(folder), {platform, version, "rel-" + version, "2026-03-04T05:06:07.123+00:00"})
                    .has_value());
  }

  std::optional<supervise::ProcessInfo> start(const std::string& app) {
    // Noted before the start, so that a process is cleaned up even if the start reports an error
    // after launching it.
    started_.push_back(app);
    // Goes straight to the supervisor, which writes no command log line, so the logs matched below
    // hold just what the commands wrote.
    auto started = supervise::start(suite(), app);
    EXPECT_THAT(started, IsOk());
    return started ? std::optional(*started) : std::nullopt;
  }

  CommandHome home_;
  std::vector<std::string> started_;
};

TEST_F(Lifecycle, StartAppStartsOnceAndRecordsTheAppAsShouldBeRunning) {
  install_app("demo", "demo");
  // The command is used instead of the helper, so the app is registered for `TearDown` by hand.
  started_.push_back("demo");
  const auto first = home_.run("start_app", json(R"({"platform":"demo"})"));
  ASSERT_THAT(first, IsOk());
  const auto running = supervise::status(suite(), "demo");
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ((*first)["pid"], running->pid);
  EXPECT_EQ((*first)["startedAt"], running->started_at);

  const auto second = home_.run("start_app", json(R"({"platform":"demo"})"));
  ASSERT_THAT(second, IsOk());
  // The same pid shows that the second call found the running process and launched no other.
  EXPECT_EQ((*second)["pid"], running->pid);
  // Two starts leave a single entry, so the record holds no duplicates.
  EXPECT_THAT(install::settings::Settings::load(suite()).should_be_running, ElementsAre("demo"));
  const std::string ok = fmt::format("start demo ok (pid {})", running->pid);
  EXPECT_THAT(home_.log_lines(), ElementsAre(ok, ok));

  EXPECT_EQ(shown(home_.run("stop_app", json(R"({"platform":"demo"})"))), "null");
  EXPECT_FALSE(supervise::status(suite(), "demo").has_value());
  // Stopping one app on purpose also takes it off the record, unlike `stop_all_apps`, which leaves
  // the record as it is.
  EXPECT_THAT(install::settings::Settings::load(suite()).should_be_running, IsEmpty());
  EXPECT_EQ(home_.log_lines().back(), "stop_app demo ok");
}

TEST_F(Lifecycle, StopAllStopsTheRunningAppsAndKeepsTheirRecord) {
  install_app("alfa", "alfa");
  install_app("beta", "beta");
  install_app("parado", "parado");
  start("alfa");
  start("beta");
  install::settings::Settings settings;
  // "parado" is on the record but not running. It must be missing from the answer and from the
  // log, and still be on the record at the end.
  settings.should_be_running = {"alfa", "beta", "parado"};
  ASSERT_TRUE(install::settings::Settings::save(settings, suite()).has_value());

  // Folders are listed in whatever order the file system gives, so the expected order is taken
  // from the listing and not written down.
  std::vector<std::string> running_in_listing_order;
  for (const auto& name : commands::installed_apps(suite())) {
    if (name != "parado") {
      running_in_listing_order.push_back(name);
    }
  }
  const auto answer = home_.run("stop_all_apps");
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(*answer, Json(running_in_listing_order));
  // Besides stopping the processes, the command marks everything as stopped in the maintenance
  // state.
  EXPECT_TRUE(home_.app().maintenance.all_stopped());
  EXPECT_FALSE(supervise::status(suite(), "alfa").has_value());
  EXPECT_FALSE(supervise::status(suite(), "beta").has_value());
  std::vector<std::string> expected_log;
  for (const auto& name : running_in_listing_order) {
    expected_log.push_back(fmt::format("stop_all_apps {} ok", name));
  }
  EXPECT_EQ(home_.log_lines(), expected_log);
  // The record still says which apps ought to run, including the one that was not running.
  EXPECT_THAT(install::settings::Settings::load(suite()).should_be_running, ElementsAre("alfa", "beta", "parado"));
}

TEST_F(Lifecycle, TheFilesOfAnAppThatStillRunsAfterAFailedStopStay) {
  install_app("teimoso", "teimoso");
  start("teimoso");
  // A stop cannot be made to fail here (the launcher may signal its own children); its failure
  // is handed in while the app really runs.
  const auto kept = commands::detail::remove_after_stop(
      suite(), "teimoso", std::unexpected(std::string("não foi possível parar o processo 1")));
  // The error given for the stop comes back unchanged, and the files stay because the process is
  // really alive.
  EXPECT_THAT(kept, FailsWith("não foi possível parar o processo 1"));
  EXPECT_TRUE(fs::exists(suite().app_dir("teimoso") / "dist/main.js"));

  // With the process gone, the same call removes the folder although it is again told that the
  // stop failed. What decides is whether the app runs, not what the stop reported.
  ASSERT_TRUE(supervise::detail::stop(suite(), "teimoso", testing_support::kQuickStop).has_value());
  EXPECT_TRUE(commands::detail::remove_after_stop(suite(), "teimoso", std::unexpected(std::string("x"))).has_value())
      << "an app that no longer runs is removed whatever the stop said";
  EXPECT_FALSE(fs::exists(suite().app_dir("teimoso")));
}

// Removing files under a live process would leave it running without its code, so the app has to
// be both stopped and gone afterwards.
TEST_F(Lifecycle, UninstallStopsARunningAppFirst) {
  install_app("demo", "demo");
  start("demo");
  EXPECT_EQ(shown(home_.run("uninstall_app", json(R"({"platform":"demo"})"))), "null");
  EXPECT_FALSE(fs::exists(suite().app_dir("demo")));
  EXPECT_FALSE(supervise::status(suite(), "demo").has_value());
  EXPECT_EQ(home_.log_lines().back(), "uninstall_app demo ok");
}

TEST_F(Lifecycle, InstalledAppsAreTheValidMarkersInListingOrder) {
  install_app("pelto-sarn", "pelto-sarn");
  install_app("pasta-antiga", "pelto-extra");  // listed under the marker's name
  install_app("fugitivo", "../fora");          // a marker's name is a path: refused
  // This folder and the next two have acceptable marker names, so it is the folder name that rules
  // them out: a capital letter, a leading dash, and 61 characters.
  install_app("Maiuscula", "maiuscula");
  install_app("-traco", "traco");
  install_app(std::string(61, 'a'), "longo");
  // 60 characters is the longest name accepted, one less than the folder above.
  install_app(std::string(60, 'b'), std::string(60, 'b'));
  fs::create_directories(suite().app_dir("sem-marcador"));
  // Valid JSON that lacks the other fields of a marker, so it does not count as one.
  ASSERT_TRUE(put(suite().app_dir("marcador-ruim") / ".pelto-release.json", R"({"platform":"x"})"));
  ASSERT_TRUE(util::write_file(suite().apps_dir() / "arquivo", "x").has_value());

  std::vector<std::string> expected;
  // Walks the same directory as the code under test, since the order of entries is not specified,
  // and keeps the two valid folders plus the one listed under its marker's name.
  for (const auto& entry : fs::directory_iterator(suite().apps_dir())) {
    const std::string name = entry.path().filename().string();
    if (name == "pelto-sarn" || name == std::string(60, 'b')) {
      expected.push_back(name);
    } else if (name == "pasta-antiga") {
      expected.push_back("pelto-extra");
    }
  }
  EXPECT_EQ(commands::installed_apps(suite()), expected);
  // A data root that does not exist gives an empty list, not an error.
  EXPECT_THAT(commands::installed_apps(install::layout::Suite{home_.home() / "nada"}), IsEmpty());
}

TEST_F(Lifecycle, TheLocalStateOfAFreshDataRoot) {
  const auto answer = home_.run("local_state");
  ASSERT_THAT(answer, IsOk());
  // Nothing was set up beforehand: the first poll itself creates the folders and the machine id.
  for (const char* folder : {"apps", "backups", "downloads", "logs"}) {
    EXPECT_TRUE(fs::is_directory(suite().root / folder)) << folder;
  }
  const auto machine_id = install::settings::Settings::load(suite()).machine_id;
  ASSERT_TRUE(machine_id.has_value());
  // The shape of a version 4 UUID. The digit that opens the fourth group may be 8, 9, a or b in
  // general, but here it has to be a.
  EXPECT_TRUE(
      std::regex_match(*machine_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}")));

  // Collected a second time on the same machine, so the expectation fits whatever hardware the
  // test runs on.
  Json expected_specs = machine::collect(suite().root).to_json();
  Json got = *answer;
  ASSERT_TRUE(got.contains("specs"));
  // The free space moves with other writers; it is compared apart.
  if (!expected_specs["diskFreeMb"].is_null()) {
    // Up to 256 MB of drift is accepted. The expected figure is then copied over, so that the
    // exact comparison of the whole text below does not trip on it.
    EXPECT_NEAR(got["specs"]["diskFreeMb"].get<double>(), expected_specs["diskFreeMb"].get<double>(), 256.0);
    got["specs"]["diskFreeMb"] = expected_specs["diskFreeMb"];
  }
  // Compared as compact text, which fixes the order of the keys too. The runtimes are listed even
  // when none is installed.
  EXPECT_EQ(util::json::compact(got),
            fmt::format(R"({{"machineId":"{}","customerCompanyBranchId":null,"specs":{},"installed":[],)"
                        R"("runtimes":[{{"platform":"pelto-postgres","version":null}},)"
                        R"({{"platform":"pelto-node","version":null}}]}})",
                        *machine_id, util::json::compact(expected_specs)));
  EXPECT_THAT(home_.log_lines(), IsEmpty());

  const auto again = home_.run("local_state");
  ASSERT_TRUE(again.has_value());
  // The id has to be saved by the first poll. A new one each time would make the same machine look
  // like another.
  EXPECT_EQ((*again)["machineId"], *machine_id);
}

TEST_F(Lifecycle, TheLocalStateListsInstalledRunningAndStoppedAppsAndSkipsBrokenOnes) {
  install_app("pelto-sarn", "pelto-sarn", "2.1.0");
  install_app("pelto-quillet", "pelto-quillet", "0.9.0");
  // This app and the folder without a marker are broken on purpose. They have to be left out
  // without spoiling the rest of the answer.
  install_app("fugitivo", "../fora");
  fs::create_directories(suite().app_dir("sem-marcador"));
  start("pelto-sarn");
  // Its address is known once it listens.
  ASSERT_TRUE(testing_support::eventually([&] { return supervise::local_port(suite(), "pelto-sarn").has_value(); }));
  install::settings::Settings settings;
  settings.customer_company_branch_id = "filial-7";
  // An id that is already there has to be kept, which the answer below confirms.
  settings.machine_id = "maquina-1";
  ASSERT_TRUE(install::settings::Settings::save(settings, suite()).has_value());

  const auto answer = home_.run("local_state");
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["machineId"], "maquina-1");
  EXPECT_EQ((*answer)["customerCompanyBranchId"], "filial-7");
  // Read after the app began to listen, so its details are complete and can be compared with what
  // the poll answered.
  const auto running = supervise::status(suite(), "pelto-sarn");
  ASSERT_TRUE(running.has_value());
  Json expected = Json::array();
  // The expected list follows the directory's own order, as the answer does. The running app
  // carries its process details, the stopped one a null.
  for (const auto& entry : fs::directory_iterator(suite().apps_dir())) {
    const std::string name = entry.path().filename().string();
    if (name == "pelto-sarn") {
      expected.push_back(json(fmt::format(
          R"({{"platform":"pelto-sarn","version":"2.1.0","releaseId":"rel-2.1.0","installedAt":"2026-03-04T05:06:07.123+00:00","running":{}}})",
          util::json::compact(running->to_json()))));
    } else if (name == "pelto-quillet") {
      expected.push_back(json(
          R"({"platform":"pelto-quillet","version":"0.9.0","releaseId":"rel-0.9.0","installedAt":"2026-03-04T05:06:07.123+00:00","running":null})"));
    }
  }
  EXPECT_EQ(util::json::compact((*answer)["installed"]), util::json::compact(expected));
}

TEST_F(Lifecycle, TheLocalStateDoesNotWaitForTheSettingsGuardOnceTheMachineHasAnId) {
  install_app("pelto-sarn", "pelto-sarn");
  start("pelto-sarn");
  install::settings::Settings settings;
  // With an id in the settings the poll has nothing to write. Without one it would have to save a
  // new id.
  settings.machine_id = "maquina-1";
  ASSERT_TRUE(install::settings::Settings::save(settings, suite()).has_value());

  // Declared outside the block so that the guard is released before the future is read or
  // destroyed. If the poll did wait for the guard, the test would then fail with its message
  // instead of hanging.
  std::future<util::Expected<Json, std::string>> polled;
  {
    const auto guard = install::settings::write_guard();
    polled = std::async(std::launch::async, [&] { return home_.run("local_state"); });
    EXPECT_EQ(polled.wait_for(testing_support::patient(testing_support::kPatience)), std::future_status::ready)
        << "local_state waited for the settings guard while a writer held it";
  }
  const auto answer = polled.get();
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["installed"].size(), 1U);
}

// A stand-in for xdg-open on PATH that writes what it received and the descriptors it holds.
class Reveal : public Lifecycle {
 protected:
  // Tests of this fixture can also install apps, so the base set-up runs first.
  void SetUp() override {
    Lifecycle::SetUp();
    const fs::path script = bin_.path() / "xdg-open";
    // The report is written under a temporary name and then renamed, so once the file exists it is
    // complete. `$$` is the script's own pid, so the descriptors listed are those it was started
    // with.
    ASSERT_TRUE(util::write_file(script,
                                 "#!/bin/sh\n"
                                 "{ echo \"args=$#:$1\"; echo \"stdin=$(readlink /proc/$$/fd/0)\"; "
                                 "ls -l /proc/$$/fd; } > \"$REVEAL_OUT.tmp\"\n"
                                 "mv \"$REVEAL_OUT.tmp\" \"$REVEAL_OUT\"\n",
                                 0755)
                    .has_value());
  }

  // The command does not wait for the script to finish, so the report is awaited here.
  std::string revealed() const {
    EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(out_); }));
    return testing_support::read_text(out_);
  }

  // The order of these members matters: the folder must exist before the variables that point into
  // it, and it is removed after they have been put back.
  testing_support::TempDir bin_;
  testing_support::ScopedEnv path_{"PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str()};
  fs::path out_ = bin_.path() / "revelado";
  testing_support::ScopedEnv out_env_{"REVEAL_OUT", out_.c_str()};
};

TEST_F(Reveal, OpensTheFolderWithNoInputNoLauncherDescriptorAndIsReaped) {
  // "pelto-node" is a runtime, so its folder is `runtime/node` and not one under `apps`.
  fs::create_directories(suite().root / "runtime/node");
  const fs::path leaked_file = bin_.path() / "descritor-do-launcher";
  // Opened without O_CLOEXEC, so a child inherits it unless the command prevents that. Its file
  // name would then show up in the script's list of descriptors.
  const int leaked = ::open(leaked_file.c_str(), O_WRONLY | O_CREAT, 0600);  // deliberately inheritable
  ASSERT_GE(leaked, 0);
  const auto answer = home_.run("open_app_folder", json(R"({"platform":"pelto-node"})"));
  ::close(leaked);
  EXPECT_EQ(shown(answer), "null");
  const std::string seen = revealed();
  // Exactly one argument, the folder's path.
  EXPECT_THAT(seen, HasSubstr(fmt::format("args=1:{}\n", (suite().root / "runtime/node").string())));
  EXPECT_THAT(seen, HasSubstr("stdin=/dev/null\n"));
  EXPECT_THAT(seen, Not(HasSubstr("descritor-do-launcher")));
  EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }))
      << "xdg-open was not reaped";
  EXPECT_THAT(home_.log_lines(), IsEmpty());
}

TEST_F(Reveal, AnAppFolderIsOpenedOnlyOnceInstalled) {
  EXPECT_EQ(shown(home_.run("open_app_folder", json(R"({"platform":"demo"})"))), "!demo ainda não foi instalado");
  // The refusal comes before anything is launched, so there is no report.
  EXPECT_FALSE(fs::exists(out_));
  install_app("demo", "demo");
  EXPECT_EQ(shown(home_.run("open_app_folder", json(R"({"platform":"demo"})"))), "null");
  EXPECT_THAT(revealed(), HasSubstr(fmt::format("args=1:{}\n", suite().app_dir("demo").string())));
}

TEST_F(Lifecycle, TheConnectorAndThePlatformGetTheStoreServersAddressOnce) {
  // A machine without a network address gives none, so the test asks first and accepts the
  // matching outcome: either the line is written and logged, or no file is made and the log says
  // that the operator has to fill it in.
  const auto address = supervise::callback_base_url(suite(), "pelto-sarn");
  ASSERT_TRUE(commands::ensure_app_environment(suite(), "pelto-quillet").has_value());
  if (address) {
    EXPECT_EQ(install::env_file::read_env(suite().app_env_file("pelto-quillet"))["SARN_URL"], *address);
    EXPECT_THAT(home_.log_lines(), ElementsAre("ensure_sarn_url: SARN_URL=" + *address));
  } else {
    EXPECT_FALSE(fs::exists(suite().app_env_file("pelto-quillet")));
    EXPECT_THAT(home_.log_lines(),
                ElementsAre("ensure_sarn_url: sem endereço de rede — SARN_URL fica para o operador"));
  }
  // A line that is there, even empty, is the operator's: it stays.
  ASSERT_TRUE(put(suite().app_env_file("pelto-bravik"), "SARN_URL=\n", 0600));
  ASSERT_TRUE(commands::ensure_app_environment(suite(), "pelto-bravik").has_value());
  EXPECT_EQ(testing_support::read_text(suite().app_env_file("pelto-bravik")), "SARN_URL=\n");
  // An app that has no use for the address gets no env file at all.
  ASSERT_TRUE(commands::ensure_app_environment(suite(), "demo").has_value());
  EXPECT_FALSE(fs::exists(suite().app_env_file("demo")));
}

TEST_F(Lifecycle, AppSettingsShowTheValuesOfTheEnvFile) {
  // The file has no SARN_URL line, yet the setting is listed with an empty value. SEGREDO is not
  // among the settings, so neither its name nor its value may reach the UI.
  ASSERT_TRUE(put(suite().app_env_file("pelto-quillet"), "PORT=3100\nSEGREDO=nao-aparece\n", 0600));
  const auto answer = home_.run("app_settings", json(R"({"platform":"pelto-quillet"})"));
  ASSERT_THAT(answer, IsOk());
  ASSERT_EQ(answer->size(), 2U);
  EXPECT_EQ((*answer)[0]["key"], "SARN_URL");
  EXPECT_EQ((*answer)[0]["value"], "");
  EXPECT_EQ((*answer)[1]["key"], "PORT");
  EXPECT_EQ((*answer)[1]["value"], "3100");
  EXPECT_THAT(util::json::compact(*answer), Not(HasSubstr("nao-aparece")));
}

TEST_F(Lifecycle, ReadAppLogAnswersTheTailOfTheAppsOutput) {
  install_app("demo", "demo");
  start("demo");
  // The app writes its output some time after the start returns. Reading the log before this line
  // is there could give an empty or partial tail.
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::read_text(suite().app_log_file("demo")).find("saída de erro") != std::string::npos;
  }));
  const auto answer = home_.run("read_app_log", json(R"({"platform":"demo"})"));
  ASSERT_THAT(answer, IsOk());
  EXPECT_THAT(answer->get<std::string>(), HasSubstr("ouvindo "));
  EXPECT_THAT(answer->get<std::string>(), HasSubstr("saída de erro 1.0.0"));
}

}  // namespace
