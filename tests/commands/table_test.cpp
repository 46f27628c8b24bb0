// The command table run headless: every command by name with JSON arguments, answering JSON or
// its error text, over a fresh data root in a temporary HOME. The local API is never started in
// this program.

#include "commands/table.h"
#include "commands/table_detail.h"

#include "commands/machine/machine.h"
#include "install/env_file.h"
#include "install/settings.h"
#include "services/adb.h"
#include "services/auto_update.h"
#include "services/supervise.h"
#include "support/commands.h"
#include "support/matchers.h"
#include "util/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::CommandHome;
using testing_support::FailsWithText;
using testing_support::json;
using testing_support::shown;
using util::json::Json;

// `text` with "{HOME}" replaced by the temporary home folder.
std::string with_home(std::string text, const CommandHome& home) {
  // Each pass searches from the start again and replaces the six characters of the mark, so a text
  // may hold it several times or not at all. The loop ends only because the home path does not
  // contain the mark itself.
  for (auto at = text.find("{HOME}"); at != std::string::npos; at = text.find("{HOME}")) {
    text.replace(at, 6, home.home().string());
  }
  return text;
}

// Pins the order of the table as well as its names and instant flags: both lists are compared
// position by position, so moving a command fails here just as renaming it does.
TEST(CommandTable, HoldsTheThirtyThreeCommandsByExactName) {
  const std::vector<std::pair<const char*, bool>> expected = {
      {"adb_restart", false},        {"adb_install", false},        {"adb_devices", false},
      {"ensure_disk_space", false},  {"disk_free_mb", false},       {"create_admin", false},
      {"can_create_admin", false},   {"save_app_settings", false},  {"app_settings", false},
      {"read_app_log", false},       {"cancel_install", true},      {"uninstall_app", false},
      {"open_app_folder", false},    {"stop_all_apps", false},      {"stop_app", false},
      {"start_app", false},          {"log_line", false},           {"session_clear", false},
      {"session_save", false},       {"session_load", false},       {"rotate_database_password", false},
      {"provision_database", false}, {"download_artifact", false},  {"download_folder", false},
      {"install_runtime", false},    {"runtime_platforms", true},   {"runtime_target", true},
      {"install_release", false},    {"set_branch", false},         {"driver_failed", true},
      {"install_driver", false},     {"bravik_update_gate", false}, {"local_state", false},
  };
  std::vector<std::pair<const char*, bool>> listed;
  for (const auto& command : commands::all_commands()) {
    listed.emplace_back(command.name.data(), command.instant);
    // The lookup must return the address of the table's own entry, not an equal copy. This also
    // catches a name listed twice, because one lookup cannot point at both entries.
    EXPECT_EQ(commands::find_command(command.name), &command);
  }
  // Stops the test on a difference in size, since the loop below indexes listed by the length of
  // expected and would read past the end of a shorter list.
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::string(listed[i].first), expected[i].first);
    EXPECT_EQ(listed[i].second, expected[i].second) << expected[i].first;
  }
  // Lookup does no folding or trimming: another case, a blank on either side, camel case and the
  // empty name all find nothing.
  for (const char* other : {"Start_app", "start_app ", " start_app", "startApp", "", "iniciar"}) {
    EXPECT_EQ(commands::find_command(other), nullptr) << other;
  }
}

// Arguments are read in a fixed order and the first bad one is named. For install_runtime with
// only a url in its request, both version and sha256 are absent and the answer names version. A
// null argument object counts as one without fields, and an unknown key such as linha does not
// stand in for line. The session_save case shows that the error names the field and leaves out the
// token that was sent.
TEST(CommandTable, RefusesTheFirstBadArgumentBeforeAnyBodyRuns) {
  const struct {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"start_app", R"({})", "argumento `platform` inválido para o comando `start_app`: missing field `platform`"},
      {"start_app", R"({"platform":42})",
       "argumento `platform` inválido para o comando `start_app`: invalid type: integer `42`, expected a string"},
      {"start_app", R"(null)", "argumento `platform` inválido para o comando `start_app`: missing field `platform`"},
      {"ensure_disk_space", R"({"neededBytes":1.5})",
       "argumento `neededBytes` inválido para o comando `ensure_disk_space`: invalid type: floating point `1.5`, "
       "expected an unsigned 64-bit integer"},
      {"ensure_disk_space", R"({"neededBytes":-1})",
       "argumento `neededBytes` inválido para o comando `ensure_disk_space`: invalid type: integer `-1`, expected an "
       "unsigned 64-bit integer"},
      {"ensure_disk_space", R"({"neededBytes":"100"})",
       "argumento `neededBytes` inválido para o comando `ensure_disk_space`: invalid type: string \"100\", expected "
       "an unsigned 64-bit integer"},
      {"save_app_settings", R"({"platform":"pelto-sarn","values":{"PORT":3000}})",
       "argumento `values` inválido para o comando `save_app_settings`: invalid type: integer `3000`, expected a "
       "string"},
      {"save_app_settings", R"({"values":{}})",
       "argumento `platform` inválido para o comando `save_app_settings`: missing field `platform`"},
      {"install_runtime", R"({"request":{"version":"1","url":"u","sha256":"h"}})",
       "argumento `platform` inválido para o comando `install_runtime`: missing field `platform`"},
      {"install_runtime", R"({"platform":"pelto-node","request":{"url":"u"}})",
       "argumento `request` inválido para o comando `install_runtime`: missing field `version`"},
      {"install_release", R"({"request":{"sha256":"h"}})",
       "argumento `request` inválido para o comando `install_release`: missing field `url`"},
      {"download_artifact", R"({"request":{"platform":"pelto-sarn","fileName":"a.apk"}})",
       "argumento `request` inválido para o comando `download_artifact`: missing field `directory`"},
      {"install_driver", R"({"package":"p@1","target":"t","url":"u"})",
       "argumento `sha256` inválido para o comando `install_driver`: missing field `sha256`"},
      {"install_driver", R"({"package":"p@1","target":"t","url":"u","sha256":"h","signature":3})",
       "argumento `signature` inválido para o comando `install_driver`: invalid type: integer `3`, expected a "
       "string or null"},
      {"bravik_update_gate", R"({"latest":false})",
       "argumento `latest` inválido para o comando `bravik_update_gate`: invalid type: boolean `false`, expected a "
       "string or null"},
      {"session_save", R"({"session":{"accessToken":"segredo-a"}})",
       "argumento `session` inválido para o comando `session_save`: missing field `refreshToken`"},
      {"cancel_install", R"({"platform":[]})",
       "argumento `platform` inválido para o comando `cancel_install`: invalid type: a sequence, expected a string"},
      {"driver_failed", R"({"package":"p@1"})",
       "argumento `target` inválido para o comando `driver_failed`: missing field `target`"},
      {"log_line", R"({"linha":"x"})", "argumento `line` inválido para o comando `log_line`: missing field `line`"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that a log line or a data root found below can only come from
    // this command.
    const CommandHome home;
    EXPECT_EQ(shown(home.run(c.command, json(c.args))), "!" + std::string(c.error)) << c.command << " " << c.args;
    // A body is detected by its traces. Commands such as start_app and save_app_settings log what
    // they did, and others create folders, so both the log and the data root are looked at.
    EXPECT_THAT(home.log_lines(), IsEmpty()) << c.command << ": a body ran";
    EXPECT_FALSE(fs::exists(home.suite().root)) << c.command << ": a body ran";
  }
}

// The request lacks fileName and more, so it fails while its arguments are read. A flag registered
// before that point would stay behind for a download that never began.
TEST(CommandTable, ARefusedRequestRegistersNoCancelFlag) {
  const CommandHome home;
  ASSERT_FALSE(home.run("download_artifact", json(R"({"request":{"platform":"pelto-sarn"}})")));
  EXPECT_FALSE(home.app().cancel_flags->contains("pelto-sarn"));
  // The same rule seen from outside: with a flag left over, cancel_install would claim to cancel
  // something instead of answering that nothing is in progress.
  EXPECT_EQ(shown(home.run("cancel_install", json(R"({"platform":"pelto-sarn"})"))),
            "!nenhuma instalação de pelto-sarn em andamento");
}

// One run of a command on a fresh home: before prepares files, the command runs, then answer and
// log are compared and after looks at what is left on disk. Fields that a case leaves out keep
// their empty defaults, and those that are given must follow the order declared here, as
// designated initializers require.
struct BodyCase {
  const char* what;
  const char* command;
  std::string args;  // "{HOME}" stands for the temporary home
  std::function<void(const CommandHome&)> before{};
  std::string answer;  // the compact JSON answer, or "!" and the error text
  std::vector<std::string> log{};
  std::function<void(const CommandHome&)> after{};
};

// A failed ASSERT in a helper returns from the helper only, so the calling test goes on and
// reports its own mismatches as well.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(util::write_file(path, text).has_value()) << path;
}

void write_settings(const CommandHome& home, const install::settings::Settings& settings) {
  ASSERT_TRUE(install::settings::Settings::save(settings, home.suite()).has_value());
}

// Reads the record from disk again, so a check sees what the command stored and not a copy held in
// memory.
install::settings::Settings settings_of(const CommandHome& home) {
  return install::settings::Settings::load(home.suite());
}

// A record with every field set, as a launcher in use has it.
install::settings::Settings kept_settings() {
  install::settings::Settings settings;
  settings.customer_company_branch_id = "filial-1";
  settings.machine_id = "maquina-1";
  settings.should_be_running = {"pelto-sarn"};
  settings.last_download_dir = "/tmp/downloads";
  settings.disable_bravik_auto_update = true;
  return settings;
}

// The expected text depends on the machine running the test: adb is looked for before the APK
// path, so without adb the path is never mentioned. Asking locate here keeps the case valid on
// machines with and without it.
std::string adb_missing_file_text(const std::string& path) {
  return adb::locate() ? fmt::format("o arquivo {} não existe mais", path)
                       : std::string("ADB não encontrado nesta máquina");
}

TEST(CommandBodies, AnswerLogAndLeaveFilesAsTheirCommandsSay) {
  // Taken from the program's own text for this verdict, because the gate case expects the same
  // reason twice, once in the answer and once in the log line.
  const std::string not_marked{auto_update::motivo(auto_update::Verdict::kNaoMarcado)};
  const BodyCase cases[] = {
      {.what = "a UI line is logged as it came",
       .command = "log_line",
       .args = R"({"line":"  UI: clique em  instalar "})",
       .answer = "null",
       .log = {"  UI: clique em  instalar "}},
      {.what = "an empty branch is stored as it came",
       .command = "set_branch",
       .args = R"({"branchId":""})",
       .answer = "null",
       .after = [](const CommandHome& home) { EXPECT_EQ(settings_of(home).customer_company_branch_id, ""); }},
      {.what = "a branch too long for the settings file is refused and the record kept, machine id included",
       .command = "set_branch",
       .args = R"({"branchId":")" + std::string(std::size_t{1} << 20, 'b') + R"("})",
       .before = [](const CommandHome& home) { write_settings(home, kept_settings()); },
       .answer = "!erro de arquivo: {HOME}/.local/share/pelto/settings.json: arquivo maior que o limite",
       .after =
           [](const CommandHome& home) {
             // The branch alone is 1,048,576 letters, and the save is refused for its size.
             // Comparing the whole record shows that the old file was neither cut short nor
             // replaced by an empty one.
             EXPECT_EQ(settings_of(home), kept_settings());
             const auto state = home.run("local_state");
             // An ASSERT inside a lambda leaves only the lambda, which is enough here to keep the
             // next line from reading an answer that does not exist.
             ASSERT_TRUE(state.has_value()) << state.error();
             EXPECT_EQ((*state)["machineId"], "maquina-1");
           }},
      {.what = "a runtime has no console",
       .command = "read_app_log",
       .args = R"({"platform":"pelto-node"})",
       .answer = "!pelto-node é um runtime e não tem console próprio"},
      {.what = "an app without a log has an empty one",
       .command = "read_app_log",
       .args = R"({"platform":"pelto-sarn"})",
       .answer = R"("")"},
      {.what = "the name comes first",
       .command = "read_app_log",
       .args = R"({"platform":"Pelto"})",
       .answer = "!nome de aplicativo inválido: Pelto"},
      {.what = "a folder never installed is not opened",
       .command = "open_app_folder",
       .args = R"({"platform":"pelto-quillet"})",
       .answer = "!pelto-quillet ainda não foi instalado"},
      {.what = "an app without editable fields",
       .command = "app_settings",
       .args = R"({"platform":"pelto-node"})",
       .answer = "[]"},
      {.what = "settings are trimmed, blanks removed, one line logged",
       .command = "save_app_settings",
       .args = R"({"platform":"pelto-sarn","values":{"PORT":" 3001 ","NODE_ENV":"  "}})",
       .before =
           [](const CommandHome& home) {
             // The file starts with one key to be removed and one that the request does not
             // mention.
             write(home.suite().app_env_file("pelto-sarn"), "NODE_ENV=production\nX=1\n");
           },
       .answer = "null",
       .log = {"save_app_settings pelto-sarn — configuração gravada"},
       .after =
           [](const CommandHome& home) {
             // " 3001 " is stored as 3001 and added at the end, the blank NODE_ENV takes its old
             // line away, and X, which was not sent, keeps its value.
             EXPECT_EQ(testing_support::read_text(home.suite().app_env_file("pelto-sarn")), "X=1\nPORT=3001\n");
           }},
      {.what = "a key that is not editable writes nothing",
       .command = "save_app_settings",
       .args = R"({"platform":"pelto-sarn","values":{"PORT":"1","JWT_SECRET":"x"}})",
       .before = [](const CommandHome& home) { write(home.suite().app_env_file("pelto-sarn"), "PORT=8080\n"); },
       .answer = "!JWT_SECRET não é configurável em pelto-sarn",
       .after =
           [](const CommandHome& home) {
             // PORT=1 would be acceptable alone, yet the old 8080 stands: every key is checked
             // before anything is written, so a request is applied whole or not at all.
             EXPECT_EQ(testing_support::read_text(home.suite().app_env_file("pelto-sarn")), "PORT=8080\n");
           }},
      {.what = "a value the app could not be started with writes nothing",
       .command = "save_app_settings",
       .args = R"({"platform":"pelto-sarn","values":{"PORT":")" + std::string(200 * 1024, '9') + R"("}})",
       .before = [](const CommandHome& home) { write(home.suite().app_env_file("pelto-sarn"), "PORT=8080\n"); },
       .answer = "!erro de arquivo: valor de PORT recusado: tem mais de 32 KiB",
       .after =
           [](const CommandHome& home) {
             // The value has 204,800 digits against a limit of 32,768 bytes. The file is read back
             // with the env reader, so what counts is the value an app would get.
             EXPECT_EQ(install::env_file::read_env(home.suite().app_env_file("pelto-sarn")),
                       (std::map<std::string, std::string>{{"PORT", "8080"}}));
           }},
      {.what = "of two keys that are not editable, the first in key order is named, whatever the order sent",
       .command = "save_app_settings",
       .args = R"({"platform":"pelto-sarn","values":{"ZZ_NAO":"1","JWT_SECRET":"x"}})",
       .answer = "!JWT_SECRET não é configurável em pelto-sarn"},
      {.what = "an empty map still logs",
       .command = "save_app_settings",
       .args = R"({"platform":"pelto-quillet","values":{}})",
       .answer = "null",
       .log = {"save_app_settings pelto-quillet — configuração gravada"},
       .after = [](const CommandHome& home) { EXPECT_FALSE(fs::exists(home.suite().app_env_file("pelto-quillet"))); }},
      {.what = "stopping an app that does not run takes it off the list",
       .command = "stop_app",
       .args = R"({"platform":"pelto-sarn"})",
       .before =
           [](const CommandHome& home) {
             // The app is listed twice on purpose: stopping it must drop both entries and leave
             // the other app in place.
             install::settings::Settings settings;
             settings.should_be_running = {"pelto-sarn", "pelto-bravik", "pelto-sarn"};
             write_settings(home, settings);
           },
       .answer = "null",
       .log = {"stop_app pelto-sarn ok"},
       .after =
           [](const CommandHome& home) {
             EXPECT_THAT(settings_of(home).should_be_running, ElementsAre("pelto-bravik"));
           }},
      {.what = "an app and its backups are removed",
       .command = "uninstall_app",
       .args = R"({"platform":"pelto-quillet"})",
       .before =
           [](const CommandHome& home) {
             // Gives the app a program folder and a backup, and another app a backup in the same
             // parent folder, to tell removing one app's backups from emptying the whole folder.
             write(home.suite().app_dir("pelto-quillet") / "dist/main.js", "x");
             write(home.suite().backups_dir() / "pelto-quillet/a.zip", "z");
             write(home.suite().backups_dir() / "pelto-sarn/b.zip", "z");
             install::settings::Settings settings;
             settings.should_be_running = {"pelto-quillet"};
             write_settings(home, settings);
           },
       .answer = "null",
       .log = {"uninstall_app pelto-quillet ok"},
       .after =
           [](const CommandHome& home) {
             EXPECT_FALSE(fs::exists(home.suite().app_dir("pelto-quillet")));
             EXPECT_FALSE(fs::exists(home.suite().backups_dir() / "pelto-quillet"));
             EXPECT_TRUE(fs::exists(home.suite().backups_dir() / "pelto-sarn/b.zip"));
             // The app must also leave the list of those that should be running.
             EXPECT_THAT(settings_of(home).should_be_running, IsEmpty());
           }},
      {.what = "a runtime that is not installed is removed without fault",
       .command = "uninstall_app",
       .args = R"({"platform":"pelto-postgres"})",
       .answer = "null",
       .log = {"uninstall_app pelto-postgres ok"}},
      {.what = "nothing to cancel",
       .command = "cancel_install",
       .args = R"({"platform":"Qualquer Nome"})",
       .answer = "!nenhuma instalação de Qualquer Nome em andamento"},
      {.what = "an app is no runtime",
       .command = "install_runtime",
       .args = R"({"platform":"pelto-sarn","request":{"version":"1","url":"u","sha256":"h"}})",
       .answer = "!pelto-sarn não é um runtime conhecido",
       .after = [](const CommandHome& home) { EXPECT_FALSE(home.app().cancel_flags->contains("pelto-sarn")); }},
      {.what = "a download for a bad app name",
       .command = "download_artifact",
       .args = R"({"request":{"platform":"X","fileName":"a.apk","directory":"{HOME}","url":"u","sha256":"h"}})",
       .answer = "!nome de aplicativo inválido: X",
       .after = [](const CommandHome& home) { EXPECT_FALSE(home.app().cancel_flags->contains("X")); }},
      {.what = "a file name with a blank inside",
       .command = "download_artifact",
       .args =
           R"({"request":{"platform":"pelto-sarn","fileName":" a b.apk","directory":"{HOME}","url":"u","sha256":"h"}})",
       .answer = "!nome de arquivo inválido:  a b.apk"},
      {.what = "a small download needs the reserve only",
       .command = "ensure_disk_space",
       .args = R"({"neededBytes":0})",
       .answer = "null"},
      {.what = "drivers need the local API",
       .command = "install_driver",
       .args = R"({"package":"impressora@1.0.0","target":"linux-x64","url":"u","sha256":"h"})",
       .answer = "!API local do launcher não está de pé"},
      {.what = "a failed driver without the local API",
       .command = "driver_failed",
       .args = R"({"package":"p@1","target":"t"})",
       .answer = "null"},
      {.what = "runtime names",
       .command = "runtime_platforms",
       .args = "{}",
       .answer = R"(["pelto-postgres","pelto-node"])"},
      {.what = "runtime target", .command = "runtime_target", .args = "{}", .answer = R"("linux-x64")"},
      {.what = "the gate without versions",
       .command = "bravik_update_gate",
       .args = "{}",
       .answer = fmt::format(R"({{"aplicar":false,"motivo":"{}"}})", not_marked),
       .log = {fmt::format("auto-update pelto-bravik: instalada nenhuma / publicada nenhuma — {}", not_marked)}},
      {.what = "the database belongs to the store server",
       .command = "provision_database",
       .args = R"({"platform":"pelto-quillet"})",
       .answer = "!passo provision_database falhou: o banco de dados local pertence ao aplicativo pelto-sarn, não a "
                 "pelto-quillet",
       .after = [](const CommandHome& home) { EXPECT_TRUE(fs::is_directory(home.suite().apps_dir())); }},
      {.what = "no database without its runtime",
       .command = "provision_database",
       .args = R"({"platform":"pelto-sarn"})",
       .answer = "!passo provision_database falhou: o banco de dados ainda não foi instalado nesta máquina"},
      {.what = "a rotation needs a provisioned cluster and creates nothing",
       .command = "rotate_database_password",
       .args = R"({"platform":"pelto-sarn"})",
       .answer = "!passo rotate_database_password falhou: instância local não provisionada",
       .after = [](const CommandHome& home) { EXPECT_FALSE(fs::exists(home.suite().apps_dir())); }},
      {.what = "an APK that is gone",
       .command = "adb_install",
       .args = R"({"serial":"emulador-1","path":"/nao/existe.apk"})",
       .answer = "!" + adb_missing_file_text("/nao/existe.apk"),
       .log = {"adb_install /nao/existe.apk FALHOU: " + adb_missing_file_text("/nao/existe.apk")}},
      {.what = "stopping all with nothing running",
       .command = "stop_all_apps",
       .args = "{}",
       .answer = "[]",
       .after = [](const CommandHome& home) { EXPECT_TRUE(home.app().maintenance.all_stopped()); }},
  };
  // The order matters: before must fill the home ahead of the command, and after must look at it
  // while it still exists, since the home belongs to this one pass of the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandHome home;
    if (c.before) {
      c.before(home);
    }
    // The home path is known only now, so the mark is replaced here and once more in the expected
    // answer.
    const auto answer = home.run(c.command, json(with_home(c.args, home)));
    // An unset answer asks only for a failure, whatever its text. It cannot be confused with a
    // command that answers an empty string, because that is written as two quote characters, as in
    // the case of an app without a log.
    if (!c.answer.empty()) {
      EXPECT_EQ(shown(answer), with_home(c.answer, home));
    } else {
      EXPECT_FALSE(answer.has_value());
    }
    // The whole log is compared, so a case that gives no log also asserts that the command wrote
    // nothing there. Most refusals in the table rely on this.
    EXPECT_EQ(home.log_lines(), c.log);
    if (c.after) {
      c.after(home);
    }
  }
}

// The app is to be marked as running only after a start that worked: demo must not join the list,
// and the app already there must not be lost.
TEST(CommandBodies, StartingAnAppThatCannotStartLeavesItsRecordAlone) {
  const CommandHome home;
  install::settings::Settings settings;
  settings.should_be_running = {"pelto-quillet"};
  write_settings(home, settings);
  // The reason comes from the same function and the same data root, so the test follows its
  // wording. It relies on demo having no launch spec in a fresh home.
  const std::string reason = supervise::launch_spec(home.suite(), "demo").error();
  EXPECT_EQ(shown(home.run("start_app", json(R"({"platform":"demo"})"))), "!" + reason);
  EXPECT_THAT(home.log_lines(), ElementsAre("start demo FALHOU: " + reason));
  EXPECT_THAT(settings_of(home).should_be_running, ElementsAre("pelto-quillet"));
}

// A plain file at the given path gets the same answer as a path that does not exist, so the
// download is refused before anything is fetched.
TEST(CommandBodies, AFolderThatIsAFileIsNoFolder) {
  const CommandHome home;
  write(home.home() / "arquivo", "x");
  const auto args = json(with_home(
      R"({"request":{"platform":"pelto-sarn","fileName":"a.apk","directory":"{HOME}/arquivo","url":"u","sha256":"h"}})",
      home));
  EXPECT_EQ(shown(home.run("download_artifact", args)),
            fmt::format("!a pasta {}/arquivo não existe", home.home().string()));
}

TEST(CommandBodies, AShortageOfDiskSpaceIsAnsweredAndLogged) {
  const CommandHome home;
  // The data root has to exist first, because the free space is asked for that very path.
  ASSERT_TRUE(home.suite().ensure().has_value());
  const auto free = machine::free_mb(home.suite().root);
  if (!free) {
    GTEST_SKIP() << "no listed disk holds the temporary folder";
  }
  // 2^63 bytes need far more than any disk has.
  const auto answer = home.run("ensure_disk_space", json(R"({"neededBytes":9223372036854775808})"));
  // 2^63 bytes are 2^43 MB. The need is three times the download plus 500 MB, here
  // 26,388,279,067,124 MB; for a download of zero bytes it would be 500 MB. The argument is one
  // more than a signed 64-bit integer can hold, so it also shows that the value is read as
  // unsigned.
  const std::uint64_t need = (std::uint64_t{1} << 43) * 3 + 500;
  // The free figure changes from run to run, so it is matched as digits while the need must be
  // exact. The pattern has to match the whole text, and the path is part of it, where a dot stands
  // for any character.
  ASSERT_THAT(answer, FailsWithText(testing::MatchesRegex(
                          fmt::format("espaço insuficiente: a instalação precisa de cerca de {} MB e há "
                                      "[0-9]+ MB livres em {}",
                                      need, home.suite().root.string()))));
  // The logged line equals the answer down to the free figure, so both must come from a single
  // measurement.
  EXPECT_THAT(home.log_lines(), ElementsAre(answer.error()));

  const auto free_now = home.run("disk_free_mb");
  ASSERT_TRUE(free_now.has_value());
  // Checks the type before the value is read as unsigned below.
  ASSERT_TRUE(free_now->is_number_unsigned());
  // Others write to the disk meanwhile: the figures agree to within a little.
  EXPECT_NEAR(static_cast<double>(free_now->get<std::uint64_t>()), static_cast<double>(*free), 256.0);
}

// The cases show how far each body gets before it asks for the data root. A bad name such as Ruim
// is refused first, demo has no editable fields to read from disk, and a runtime is told that it
// has no console; none of these needs HOME. The same commands with a valid app name do.
TEST(CommandBodies, WithoutHomeOnlyTheBodiesThatNeedNoDataRootAnswer) {
  const CommandHome home;
  // Declared after the home, so it takes HOME away once the home is set up, and is undone first at
  // the end.
  const testing_support::ScopedEnv no_home("HOME", nullptr);
  const struct {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"log_line", R"({"line":"x"})", "!HOME não está definida"},
      {"set_branch", R"({"branchId":"b"})", "!HOME não está definida"},
      {"local_state", "{}", "!HOME não está definida"},
      {"disk_free_mb", "{}", "!HOME não está definida"},
      {"ensure_disk_space", R"({"neededBytes":0})", "!HOME não está definida"},
      {"start_app", R"({"platform":"Ruim"})", "!nome de aplicativo inválido: Ruim"},
      {"start_app", R"({"platform":"pelto-sarn"})", "!HOME não está definida"},
      {"app_settings", R"({"platform":"demo"})", "[]"},
      {"app_settings", R"({"platform":"pelto-sarn"})", "!HOME não está definida"},
      {"read_app_log", R"({"platform":"pelto-postgres"})", "!pelto-postgres é um runtime e não tem console próprio"},
      {"install_driver", R"({"package":"p@1","target":"t","url":"u","sha256":"h"})", "!HOME não está definida"},
      {"install_release", R"({"request":{"app":"pelto-sarn","toVersion":"2","steps":[],"url":"u","sha256":"h"}})",
       "!HOME não está definida"},
      {"bravik_update_gate", "{}", "!HOME não está definida"},
      {"stop_all_apps", "{}", "!HOME não está definida"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(home.run(c.command, json(c.args))), c.answer) << c.command << " " << c.args;
  }
  // install_release was run for this app above and failed on HOME, which must happen before a
  // cancel flag is registered.
  EXPECT_FALSE(home.app().cancel_flags->contains("pelto-sarn"));
  // stop_all_apps failed too, so the mark it sets on success, as the table of bodies checks, must
  // still be off.
  EXPECT_FALSE(home.app().maintenance.all_stopped());
  EXPECT_FALSE(fs::exists(home.suite().root));
}

// The key appears only where the sentence has room for it: an install and a download name their
// app, install_runtime leaves pelto-node out, and a command without a sentence of its own gets the
// general text.
TEST(DeadTask, NamesTheCommandItsKeyAndWhatWentWrong) {
  const auto dead = [](std::string_view command, std::string_view key, auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      // dead_task_text is given no exception, so it has to find the one being handled by itself.
      // That works only inside a catch block, which is why it is called here and not after it.
      return commands::detail::dead_task_text(command, key);
    }
  };
  EXPECT_EQ(dead("install_release", "pelto-sarn", std::runtime_error("estourou")),
            "instalação de pelto-sarn interrompida: a tarefa install_release falhou: estourou");
  EXPECT_EQ(dead("download_artifact", "pelto-quillet", std::runtime_error("x")),
            "download de pelto-quillet interrompido: a tarefa download_artifact falhou: x");
  EXPECT_EQ(dead("install_runtime", "pelto-node", std::runtime_error("y")),
            "instalação interrompida: a tarefa install_runtime falhou: y");
  // An int carries no message, so the text falls back to an unknown exception.
  EXPECT_EQ(dead("local_state", "", 42), "a tarefa local_state falhou: exceção desconhecida");
}

}  // namespace
