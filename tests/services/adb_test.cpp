/*
 * Tests how the adb functions find the program, start its server, list devices, install an APK and
 * word failures for the user. Most tests put a shell script in the place of adb; it logs its
 * arguments, so a test can check the order of calls as well as the result, such as start-server
 * before devices -l. The fixture clears the variables the search reads, and a test sets those it
 * needs. Environment and working folder belong to the whole process, so scoped objects hold the
 * changes. The last tests run an installed adb and skip when it is absent or cannot start.
 */
#include "services/adb.h"

#include "install/process.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/fd.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fmt/format.h>

// POSIX leaves this declaration to the program; posix_spawn below takes it as the child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually_gone;
using testing_support::FailsWith;
using testing_support::IsOk;
using testing_support::patient_ms;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The shared failure text of install and restart when locate finds nothing; scan treats the same
// situation as a success with an empty result.
constexpr const char* kNaoEncontrado = "ADB não encontrado nesta máquina";

// What a stand-in adb does for each command, as shell text.
struct FakeAdb {
  // A body left empty makes an empty case arm, so the script logs the call, prints nothing and
  // exits 0.
  std::string start_server{};
  std::string kill_server{};
  std::string devices{};
  std::string install{};  // run for "-s SERIAL install ..."
};

// Writes `dir/adb`: a script that appends its arguments as one line to `log`, then runs the
// body given for its first argument. Tools are called by full path, since tests clear PATH.
fs::path write_fake_adb(const fs::path& dir, const fs::path& log, const FakeAdb& fake) {
  // Succeeds when the folder already exists, so a test can call this again to replace the script
  // with another behaviour.
  fs::create_directories(dir);
  const fs::path path = dir / "adb";
  // The arguments are logged before the body runs, so a call that fails or is killed later still
  // appears in the log. For "-s R58 install -r /x.apk", "$*" gives that whole text as one line and
  // "$1" picks the "-s" arm. An argument with no arm is logged and exits 0. The log path stands
  // between single quotes, so it must not contain one itself.
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" >> '{}'\n"
      "case \"$1\" in\n"
      "start-server)\n{}\n;;\n"
      "kill-server)\n{}\n;;\n"
      "devices)\n{}\n;;\n"
      "-s)\n{}\n;;\n"
      "esac\n",
      log.string(), fake.start_server, fake.kill_server, fake.devices, fake.install);
  // The execute bits matter: locate accepts a plain regular file, but starting it needs them.
  util::write_file(path, script, 0755).value();
  return path;
}

class ScopedCwd {
 public:
  // old_ is set in the initialiser list, before the body moves the process to the new folder.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // A copy would restore the folder a second time, at a moment nobody expects.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  // A local ScopedCwd ends before the fixture's TempDir, so the process has left the folder by the
  // time it is removed.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Every variable the search reads starts unset, and only the folders a test makes are searched
// (the machine's own /usr/bin holds a real adb).
class Adb : public ::testing::Test {
 protected:
  // The launcher folder exists but is empty, and no fixed folder is searched, so locate finds
  // nothing until a test adds an adb. Tests of a time-out lower just the one limit they need.
  Adb() {
    context_.launcher_dir = dir_.path() / "launcher";
    context_.fixed_dirs = {};
    // Every stand-in answers at once; a loaded machine may still take its time to run it.
    context_.devices_timeout_ms = patient_ms();
    context_.install_timeout_ms = patient_ms();
    context_.kill_server_timeout_ms = patient_ms();
    context_.start_server_timeout_ms = patient_ms();
    fs::create_directories(*context_.launcher_dir);
  }

  // A log that does not exist reads as "", which is how a test proves that adb was not called at
  // all.
  std::string calls() const { return util::read_file(log_).value_or(""); }
  fs::path fake(const fs::path& folder, const FakeAdb& behaviour) const {
    return write_fake_adb(folder, log_, behaviour);
  }

  // Must stay above log_, whose initialiser uses its path; members are built in order of
  // declaration and destroyed in reverse.
  TempDir dir_;
  // A null value leaves the variable unset, which is a different case from an empty one. A test
  // that needs a value declares its own ScopedEnv, which ends before this one.
  ScopedEnv path_{"PATH", nullptr};
  ScopedEnv android_home_{"ANDROID_HOME", nullptr};
  ScopedEnv sdk_root_{"ANDROID_SDK_ROOT", nullptr};
  ScopedEnv home_{"HOME", nullptr};
  ScopedEnv user_profile_{"USERPROFILE", nullptr};
  ScopedEnv local_app_data_{"LOCALAPPDATA", nullptr};
  adb::Context context_;
  fs::path log_ = dir_.path() / "calls.log";
};

// --- the listing parser ---

TEST(ParseDevices, ReadsSerialStateAndModel) {
  struct Case {
    const char* what;
    const char* listing;
    std::vector<adb::AdbDevice> expected;
  };
  // The first word is the serial and the second the state, except that "no permissions" becomes
  // the single state "no-permissions". Underscores in the model turn into blanks, so "AAA device
  // model:X_1" gives "X 1". The first model field counts even when empty: "model: model:Second"
  // gives "", which is distinct from nullopt for a missing field.
  const Case cases[] = {
      {"header, one device with usb/product/model/transport fields, empty line",
       "List of devices attached\n"
       "R58M12ABCDE            device usb:1-1 product:a51nsxx model:Galaxy_A51_5G device:a51 transport_id:3\n"
       "\n",
       {{"R58M12ABCDE", "device", "Galaxy A51 5G"}}},
      {"unauthorized without a model field",
       "emulator-5554\tunauthorized usb:2-1 transport_id:4\n",
       {{"emulator-5554", "unauthorized", std::nullopt}}},
      {"no permissions with adb's explanation",
       "0123456789ABCDEF       no permissions (user in plugdev group; are your udev rules wrong?); see "
       "[http://developer.android.com/tools/device.html] usb:3-1\n",
       {{"0123456789ABCDEF", "no-permissions", std::nullopt}}},
      {"adb's own lines about its server give no device",
       "* daemon not running; starting now at tcp:5037\n* daemon started successfully\nList of devices attached\n",
       {}},
      {"a serial alone gives no device", "List of devices attached\nLONELY\n   \n", {}},
      {"CRLF lines, surrounding blanks, several devices in order",
       "List of devices attached\r\n  AAA device model:X_1\r\n\tBBB offline\r\n",
       {{"AAA", "device", "X 1"}, {"BBB", "offline", std::nullopt}}},
      {"an empty model field and the first model field win",
       "CCC device model: model:Second\n",
       {{"CCC", "device", ""}}},
      {"the state word is never read as the model", "DDD model:odd product:p\n", {{"DDD", "model:odd", std::nullopt}}},
      {"no final line feed", "EEE recovery", {{"EEE", "recovery", std::nullopt}}},
      {"empty text", "", {}},
  };
  // Whole vectors are compared, so an extra device, a lost one or a changed order fails the case.
  for (const auto& c : cases) {
    EXPECT_EQ(adb::parse_devices(c.listing), c.expected) << c.what;
  }
}

// --- failure messages ---

TEST(ExplicarFalha, PicksTheFirstMarkerInTableOrderElseTheLastLine) {
  struct Case {
    const char* what;
    const char* output;
    const char* message;
  };
  // Rows are tried in table order over the whole output. In the two-marker case "unauthorized"
  // comes first in the text, yet INSTALL_FAILED_OLDER_SDK wins because its row is earlier. Without
  // a marker the last non-blank line is shown, trimmed, and output with no such line gives a fixed
  // sentence.
  const Case cases[] = {
      {"update incompatible", "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package signatures do not match]",
       "O aparelho já tem este app com outra assinatura. Desinstale o app do aparelho e tente de novo."},
      {"downgrade", "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]", "O aparelho já tem uma versão mais nova deste app."},
      {"storage", "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", "Não há espaço livre suficiente no aparelho."},
      {"user restricted", "Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]",
       "O aparelho recusou a instalação. Confirme na tela dele; em aparelhos Xiaomi, ative também \"Instalar via USB\" "
       "nas opções do desenvolvedor."},
      {"older sdk", "Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #26 (current version is #24)]",
       "A versão do Android deste aparelho é antiga demais. Os apps Pelto precisam do Android 8.0 ou superior."},
      {"unauthorized", "\nadb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set",
       "O aparelho ainda não autorizou este computador. Desbloqueie a tela e toque em Permitir na pergunta de "
       "depuração USB."},
      {"not found", "\nadb: device 'R58M' not found", "O aparelho foi desconectado. Confira o cabo e tente de novo."},
      {"two markers: the earlier row wins, not the earlier text",
       "error: device unauthorized\nFailure [INSTALL_FAILED_OLDER_SDK]",
       "A versão do Android deste aparelho é antiga demais. Os apps Pelto precisam do Android 8.0 ou superior."},
      {"markers are case-sensitive", "Device Unauthorized\nNot Found", "Not Found"},
      {"no marker: last non-blank line, trimmed",
       "Performing Streamed Install\n\n  adb: failed to install x.apk  \r\n\n", "adb: failed to install x.apk"},
      {"only blank lines", "\n \t\r\n\n", "o ADB não conseguiu instalar o app"},
      {"empty", "", "o ADB não conseguiu instalar o app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adb::explicar_falha(c.output), c.message) << c.what;
  }
}

// --- JSON form ---

TEST(AdbJson, KeepsTheKeyOrderAndWritesAbsentValuesAsNull) {
  // A default scan is also what scan returns without adb, so this JSON form is the one for "no adb
  // found".
  const adb::AdbScan empty;
  EXPECT_EQ(util::json::compact(adb::to_json(empty)), R"({"adbPath":null,"bundled":false,"devices":[]})");
  // One device with a model and one without, to show that a missing model keeps its key with the
  // value null.
  const adb::AdbScan scan{"/opt/pelto/adb", true, {{"R58", "device", "Galaxy A51"}, {"E1", "offline", std::nullopt}}};
  EXPECT_EQ(util::json::compact(adb::to_json(scan)),
            R"({"adbPath":"/opt/pelto/adb","bundled":true,"devices":[{"serial":"R58","state":"device",)"
            R"("model":"Galaxy A51"},{"serial":"E1","state":"offline","model":null}]})");
}

// --- finding adb ---

TEST_F(Adb, LocateFollowsTheSearchOrderAndNeverLooksInDownloads) {
  // The variables name different folders, so a returned path tells which source it came from.
  const fs::path root = dir_.path();
  const std::string search_path = (root / "p1").string() + ":" + (root / "p2").string();
  ScopedEnv path("PATH", search_path.c_str());
  ScopedEnv android_home("ANDROID_HOME", (root / "ah").c_str());
  ScopedEnv sdk_root("ANDROID_SDK_ROOT", (root / "sr").c_str());
  ScopedEnv home("HOME", (root / "home").c_str());
  ScopedEnv user_profile("USERPROFILE", (root / "up").c_str());
  ScopedEnv local_app_data("LOCALAPPDATA", (root / "lad").c_str());
  context_.fixed_dirs = {root / "f1", root / "f2"};

  // The expected priority, first to last: launcher folder, PATH entries in order, the SDK
  // variables, the places under HOME, LOCALAPPDATA, then the fixed folders in order.
  const std::vector<fs::path> order = {
      root / "launcher",
      root / "p1",
      root / "p2",
      root / "ah/platform-tools",
      root / "sr/platform-tools",
      root / "home/platform-tools",
      root / "home/Library/Android/sdk/platform-tools",
      root / "home/Android/Sdk/platform-tools",
      root / "lad/Android/Sdk/platform-tools",
      root / "f1",
      root / "f2",
  };
  // All the candidates exist at once, so each answer below is a choice between rivals and not just
  // the sole adb present.
  for (const auto& folder : order) {
    fake(folder, {});
  }
  // Places that are never searched: a Downloads copy, and USERPROFILE while HOME is set.
  fake(root / "home/Downloads/platform-tools", {});
  fake(root / "up/platform-tools", {});

  // Each round checks the current winner and deletes it, so the next folder in the list must win
  // the following round: launcher first, then p1, then p2. ASSERT stops the test before an empty
  // result is dereferenced.
  for (const auto& folder : order) {
    const auto found = adb::locate(context_);
    ASSERT_TRUE(found.has_value()) << folder;
    EXPECT_EQ(*found, folder / "adb");
    fs::remove(folder / "adb");
  }
  // The copies in Downloads and under USERPROFILE are still on disk here, so nullopt shows that
  // neither place was searched.
  EXPECT_EQ(adb::locate(context_), std::nullopt);
}

TEST_F(Adb, LocateFallsBackToUserProfileWhenHomeIsUnsetOrEmpty) {
  const fs::path profile = dir_.path() / "profile";
  fake(profile / "platform-tools", {});
  ScopedEnv user_profile("USERPROFILE", profile.c_str());
  EXPECT_EQ(adb::locate(context_), profile / "platform-tools/adb");
  // An empty HOME counts as unset, so the profile folder is still used.
  ScopedEnv empty_home("HOME", "");
  EXPECT_EQ(adb::locate(context_), profile / "platform-tools/adb");
  // Once HOME has a value it replaces USERPROFILE, even though there is no adb below it and the
  // profile still holds one.
  ScopedEnv home("HOME", (dir_.path() / "home").c_str());
  EXPECT_EQ(adb::locate(context_), std::nullopt);
}

TEST_F(Adb, LocateNeverRunsAnAdbFromTheWorkingFolder) {
  // An adb in the working folder and under every relative place the variables could name.
  const fs::path work = dir_.path() / "work";
  // The empty name stands for the working folder itself, since work / "" adds no folder.
  for (const char* folder :
       {"", "bin", "sdk/platform-tools", "home/platform-tools", "lad/Android/Sdk/platform-tools"}) {
    fake(work / folder, {});
  }
  ScopedCwd cwd(work);
  // The empty entries at both ends mean the current folder by Unix convention, "." names it
  // outright and "bin" is relative to it. All of them must be skipped.
  ScopedEnv path("PATH", ":.:bin:");
  ScopedEnv android_home("ANDROID_HOME", "sdk");
  ScopedEnv home("HOME", "home");
  ScopedEnv local_app_data("LOCALAPPDATA", "lad");
  context_.fixed_dirs = {"bin", "."};
  EXPECT_EQ(adb::locate(context_), std::nullopt);
  // work / "adb" is an existing regular file, so it passes as the APK and the error can come only
  // from the missing adb.
  EXPECT_THAT(adb::install(context_, "S", work / "adb"), FailsWith(kNaoEncontrado));
}

TEST_F(Adb, LocateTakesOnlyRegularFilesFollowingLinks) {
  const fs::path root = dir_.path();
  // A folder that happens to be called adb; testing for existence alone would accept it.
  fs::create_directories(root / "dir/adb");
  fs::create_directories(root / "dangling");
  // The target is never created, so following this link leads to no file.
  fs::create_symlink(root / "nowhere", root / "dangling/adb");
  const fs::path real = fake(root / "real", {});
  fs::create_directories(root / "linked");
  fs::create_symlink(real, root / "linked/adb");
  // The two unusable entries come first and must be passed over. The link comes before the real
  // file, and the result is the path of the link, not its target.
  const std::string search_path = fmt::format("{}:{}:{}:{}", (root / "dir").string(), (root / "dangling").string(),
                                              (root / "linked").string(), (root / "real").string());
  ScopedEnv path("PATH", search_path.c_str());
  EXPECT_EQ(adb::locate(context_), root / "linked/adb");
}

// --- listing devices ---

TEST_F(Adb, ScanWithoutAdbAnswersAnEmptyScan) {
  // No adb is a normal answer here and not an error, unlike in install and restart.
  const auto scan = adb::scan(context_);
  ASSERT_THAT(scan, IsOk());
  EXPECT_EQ(*scan, adb::AdbScan{});
  EXPECT_EQ(util::json::compact(adb::to_json(*scan)), R"({"adbPath":null,"bundled":false,"devices":[]})");
}

TEST_F(Adb, ScanStartsTheServerThenParsesTheListingWhateverTheExitCode) {
  const fs::path tools = dir_.path() / "tools";
  // The listing goes to standard output, while an odd line on standard error and exit code 3 must
  // neither add a device nor make the scan fail.
  const fs::path program = fake(tools, {.devices = "echo 'List of devices attached'\n"
                                                   "echo 'R58 device usb:1-1 model:Galaxy_A51 transport_id:1'\n"
                                                   "echo 'E1 unauthorized usb:1-2 transport_id:2'\n"
                                                   "echo 'adb: something odd' >&2\n"
                                                   "exit 3"});
  ScopedEnv path("PATH", tools.c_str());
  const auto scan = adb::scan(context_);
  ASSERT_THAT(scan, IsOk());
  const adb::AdbScan expected{
      program.string(), false, {{"R58", "device", "Galaxy A51"}, {"E1", "unauthorized", std::nullopt}}};
  EXPECT_EQ(*scan, expected);
  // The exact log also shows that nothing else was called, and that "-l" was passed, which makes
  // adb print the model fields.
  EXPECT_EQ(calls(), "start-server\ndevices -l\n");
}

TEST_F(Adb, ScanReportsWhetherAdbLiesInTheLauncherFolder) {
  struct Case {
    const char* what;
    const char* launcher;  // relative to the temp folder; nullptr: cannot be determined
    const char* adb_dir;   // found through PATH unless it is the launcher folder itself
    bool bundled;
  };
  // The sibling case guards against comparing plain text: "app-tools" begins with "app" but is not
  // inside it. The trailing slash must not change the answer either.
  const Case cases[] = {
      {"beside the launcher", "app", "app", true},
      {"below the launcher folder", "app", "app/platform-tools", true},
      {"launcher folder written with a trailing slash", "app/", "app/platform-tools", true},
      {"a sibling whose name extends the launcher folder's", "app", "app-tools", false},
      {"elsewhere", "app", "sdk", false},
      {"launcher folder unknown", nullptr, "sdk", false},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so an adb from an earlier one cannot be found first.
    TempDir dir;
    const fs::path program = write_fake_adb(dir.path() / c.adb_dir, dir.path() / "log", {});
    adb::Context context = context_;
    context.launcher_dir = c.launcher ? std::optional(dir.path() / c.launcher) : std::nullopt;
    // Names the folder of this case's adb, so it is found even where the launcher folder is
    // unknown or holds no adb directly.
    ScopedEnv path("PATH", program.parent_path().c_str());
    const auto scan = adb::scan(context);
    ASSERT_THAT(scan, IsOk()) << c.what;
    EXPECT_EQ(scan->adb_path, program.string()) << c.what;
    EXPECT_EQ(scan->bundled, c.bundled) << c.what;
  }
}

TEST_F(Adb, ScanFailsWithTheRunnerTextWhenTheListingCannotRun) {
  const fs::path tools = dir_.path() / "tools";
  // exec turns the shell itself into sleep, so the process that the runner must stop is the
  // sleeping one, with no child left over.
  const fs::path program = fake(tools, {.devices = "exec /bin/sleep 1000"});
  ScopedEnv path("PATH", tools.c_str());
  // Only the listing gets a short limit, and the same 300 must appear in the message.
  context_.devices_timeout_ms = 300;
  EXPECT_THAT(adb::scan(context_),
              FailsWith(fmt::format("passo {} falhou: excedeu 300 ms e foi encerrado", program.string())));

  // Present but not executable: the start fails (even for root, with no execute bit at all).
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  // The file is still a regular file, so locate returns it and the failure comes from starting it,
  // with the system's own reason in the text.
  EXPECT_THAT(adb::scan(context_),
              FailsWith(fmt::format("passo {} falhou: não foi possível iniciar: Permission denied", program.string())));
}

// --- the server start ---

TEST_F(Adb, AServerStartThatOverrunsIsKilledWithItsGroup) {
  const fs::path pids = dir_.path() / "pids";
  // "$$" is the shell and "$!" its background sleep. The shell waits on the helper, so both are
  // alive when the time runs out, and killing the shell alone would leave the helper running.
  const fs::path program = fake(dir_.path() / "tools", {.start_server = fmt::format("/bin/sleep 100000 &\n"
                                                                                    "echo $$ $! > '{}'\n"
                                                                                    "wait",
                                                                                    pids.string())});
  // Short, but long enough for the stand-in to start its helper and write the pids first.
  adb::iniciar_servidor(program, patient_ms(1s));
  // The file holds two numbers, such as "120 121". stoi stops at the blank for the first one; the
  // text from the blank onwards gives the second, as stoi skips leading blanks.
  const auto text = util::read_file(pids).value();
  const pid_t shell = std::stoi(text);
  const pid_t helper = std::stoi(text.substr(text.find(' ')));
  // The helper is not a child of this process, so it cannot be waited for here; the test polls
  // until both are gone.
  EXPECT_TRUE(eventually_gone(shell));
  EXPECT_TRUE(eventually_gone(helper));
}

TEST_F(Adb, TheServerStartGetsNullDevicesDefaultSignalsAndNoLauncherDescriptor) {
  const fs::path report = dir_.path() / "report";
  const fs::path probe = dir_.path() / "leak-probe";
  // "$$" keeps the script's own pid inside "$( )", so ls and grep look at the script and not at
  // themselves. Both results go into variables first, so the report file is not yet open when the
  // descriptors are listed.
  const fs::path program =
      fake(dir_.path() / "tools", {.start_server = fmt::format("fds=$(/bin/ls -l /proc/$$/fd)\n"
                                                               "ign=$(/bin/grep SigIgn /proc/$$/status)\n"
                                                               "printf '%s\\n%s\\n' \"$fds\" \"$ign\" > '{}'",
                                                               report.string())});
  // A descriptor the launcher forgot to mark close-on-exec, and an ignored SIGPIPE.
  util::UniqueFd leak(::open(probe.c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(leak);
  // An ignored signal stays ignored across exec, so the child gets the default only if the server
  // start resets it. The old action is put back straight after the call, to keep the change away
  // from other tests.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  adb::iniciar_servidor(program, patient_ms());
  sigaction(SIGPIPE, &old, nullptr);

  const std::string text = util::read_file(report).value();
  // The leading blank keeps " 0 -> " from matching descriptor 10 or 20.
  for (const char* fd : {" 0 -> /dev/null", " 1 -> /dev/null", " 2 -> /dev/null"}) {
    EXPECT_NE(text.find(fd), std::string::npos) << fd << "\n" << text;
  }
  EXPECT_EQ(text.find("leak-probe"), std::string::npos) << text;
  // "SigIgn:" has 7 characters, so the number starts after it; stoull skips the tab and reads base
  // 16.
  const auto ignored = std::stoull(text.substr(text.find("SigIgn:") + 7), nullptr, 16);
  // Signal n is bit n - 1 of the mask. SIGPIPE is 13 on Linux, so the bit tested is 1 << 12, or
  // 0x1000.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << text;
}

TEST_F(Adb, TheServerStartReapsOnlyItsOwnChild) {
  // Another child of the launcher ends while the server start is waited for; its exit status
  // must stay for its own waiter.
  const fs::path program = fake(dir_.path() / "tools", {.start_server = "/bin/sleep 0.3"});
  const char* argv[] = {"/bin/sh", "-c", "exit 7", nullptr};
  pid_t other = 0;
  // The const_cast only meets the signature of posix_spawn, which takes pointers to non-const
  // characters.
  ASSERT_EQ(::posix_spawn(&other, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  adb::iniciar_servidor(program, patient_ms());
  int status = 0;
  // If the server start had waited for any child instead of its own, this status would be gone and
  // waitpid would return -1. Code 7 cannot be taken for a default value.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(Adb, AServerStartThatCannotRunIsIgnored) {
  // The function reports nothing to its caller, so the test is that it returns in both cases. The
  // missing program leaves no log line, hence the single "start-server" expected below.
  adb::iniciar_servidor(dir_.path() / "missing/adb", patient_ms());
  const fs::path program = fake(dir_.path() / "tools", {.start_server = "exit 1"});
  adb::iniciar_servidor(program, patient_ms());
  EXPECT_EQ(calls(), "start-server\n");
}

// --- installing ---

TEST_F(Adb, InstallSucceedsOnlyOnExitZeroWithSuccessInTheOutput) {
  struct Case {
    const char* what;
    const char* body;
    const char* error;  // nullptr: success
  };
  // Success needs both exit code 0 and the word "Success", from either stream. Otherwise a known
  // marker picks the message. Failing that, the last non-blank line of standard error is used, or
  // that of standard output if standard error is blank. So "echo success" exits 0, fails for its
  // letter case and shows "success" itself as the message.
  const Case cases[] = {
      {"success", "echo 'Performing Streamed Install'\necho Success", nullptr},
      {"Success on standard error counts too", "echo Success >&2", nullptr},
      {"Success but a non-zero exit: the marker decides the message",
       "echo Success\necho 'adb: failed to install: Failure [INSTALL_FAILED_OLDER_SDK]' >&2\nexit 1",
       "A versão do Android deste aparelho é antiga demais. Os apps Pelto precisam do Android 8.0 ou superior."},
      {"exit 0 without Success", "echo 'Failure [INSTALL_FAILED_VERSION_DOWNGRADE]'",
       "O aparelho já tem uma versão mais nova deste app."},
      {"success is case-sensitive", "echo success", "success"},
      {"unauthorized device", "echo 'adb: device unauthorized.' >&2\nexit 1",
       "O aparelho ainda não autorizou este computador. Desbloqueie a tela e toque em Permitir na pergunta de "
       "depuração USB."},
      {"device gone", "echo \"adb: device 'R58' not found\" >&2\nexit 1",
       "O aparelho foi desconectado. Confira o cabo e tente de novo."},
      {"no marker: standard error's last line, trimmed",
       "echo 'stdout line'\nprintf '  adb: strange failure  \\r\\n\\n  \\n' >&2\nexit 1", "adb: strange failure"},
      {"blank standard error: standard output's last line", "printf 'first\\n  last of stdout \\n'\nexit 1",
       "last of stdout"},
      {"nothing at all", "exit 1", "o ADB não conseguiu instalar o app"},
  };
  const fs::path tools = dir_.path() / "tools";
  ScopedEnv path("PATH", tools.c_str());
  const fs::path apk = dir_.path() / "app.apk";
  util::write_file(apk, "PK").value();
  for (const auto& c : cases) {
    // Overwrites the script in the same folder, so PATH stays valid for all the cases.
    fake(tools, {.install = c.body});
    const auto installed = adb::install(context_, "R58", apk);
    if (c.error == nullptr) {
      EXPECT_THAT(installed, IsOk()) << c.what;
    } else {
      EXPECT_THAT(installed, FailsWith(c.error)) << c.what;
    }
  }
}

TEST_F(Adb, InstallStartsTheServerAndPassesTheApkAsAnAbsolutePath) {
  const fs::path tools = dir_.path() / "tools";
  fake(tools, {.install = "echo Success"});
  ScopedEnv path("PATH", tools.c_str());
  // A file name that adb would take for an option if it came first.
  const fs::path downloads = dir_.path() / "downloads";
  fs::create_directories(downloads);
  util::write_file(downloads / "-d.apk", "PK").value();
  // The APK is given by its bare name below, which only resolves from inside this folder.
  ScopedCwd cwd(downloads);
  ASSERT_TRUE(adb::install(context_, "emulator-5554", "-d.apk").has_value());
  // The logged path starts with "/" and so cannot be read as an option. The log also fixes the
  // order: the server start comes before the install, which names the device with -s.
  EXPECT_EQ(calls(), fmt::format("start-server\n-s emulator-5554 install -r {}\n", (downloads / "-d.apk").string()));
}

TEST_F(Adb, InstallRefusesAMissingApkBeforeTheServerStarts) {
  const fs::path tools = dir_.path() / "tools";
  fake(tools, {.install = "echo Success"});
  ScopedEnv path("PATH", tools.c_str());
  const fs::path missing = dir_.path() / "gone.apk";
  EXPECT_THAT(adb::install(context_, "R58", missing),
              FailsWith(fmt::format("o arquivo {} não existe mais", missing.string())));
  // A folder exists but is no regular file, so it gets the same message as a missing APK.
  fs::create_directories(dir_.path() / "folder.apk");
  EXPECT_THAT(adb::install(context_, "R58", dir_.path() / "folder.apk"),
              FailsWith(fmt::format("o arquivo {} não existe mais", (dir_.path() / "folder.apk").string())));
  // Neither call reached adb, so the APK is checked before the server start.
  EXPECT_EQ(calls(), "");
}

TEST_F(Adb, InstallFailsWithoutAdbOrWhenTheRunOverruns) {
  // The APK is real, so the first failure can only come from the missing adb, and the later one
  // only from the time-out.
  const fs::path apk = dir_.path() / "app.apk";
  util::write_file(apk, "PK").value();
  EXPECT_THAT(adb::install(context_, "R58", apk), FailsWith(kNaoEncontrado));

  const fs::path tools = dir_.path() / "tools";
  const fs::path program = fake(tools, {.install = "exec /bin/sleep 1000"});
  ScopedEnv path("PATH", tools.c_str());
  // The time-out applies to the install step alone; the server start keeps its long limit and
  // answers at once.
  context_.install_timeout_ms = 300;
  EXPECT_THAT(adb::install(context_, "R58", apk),
              FailsWith(fmt::format("passo {} falhou: excedeu 300 ms e foi encerrado", program.string())));
}

// --- restarting ---

TEST_F(Adb, RestartStopsThenStartsAndIgnoresHowTheStopWent) {
  struct Case {
    const char* what;
    const char* kill_server;
    std::uint64_t timeout_ms;  // short where it must run out, yet long enough for the call to be logged
  };
  const Case cases[] = {
      {"clean stop", "exit 0", patient_ms()},
      {"stop fails", "echo 'error: no daemon' >&2\nexit 1", patient_ms()},
      {"stop overruns its time-out", "exec /bin/sleep 1000", patient_ms(1s)},
  };
  const fs::path tools = dir_.path() / "tools";
  ScopedEnv path("PATH", tools.c_str());
  for (const auto& c : cases) {
    // Starts each case with an empty log, so the two lines expected below belong to this round
    // alone.
    fs::remove(log_);
    context_.kill_server_timeout_ms = c.timeout_ms;
    fake(tools, {.kill_server = c.kill_server});
    // Success whatever the stop did: a failed or killed kill-server must still be followed by
    // start-server.
    EXPECT_TRUE(adb::restart(context_).has_value()) << c.what;
    EXPECT_EQ(calls(), "kill-server\nstart-server\n") << c.what;
  }
}

TEST_F(Adb, RestartWithoutAdbFails) { EXPECT_THAT(adb::restart(context_), FailsWith(kNaoEncontrado)); }

// --- the real adb ---

std::uint16_t free_loopback_port() {
  // The port stays 0 in the zeroed address, which asks the kernel to choose a free one;
  // getsockname then reads the choice. The socket closes on return, so the adb server can bind
  // that port.
  util::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and overwrites it with the size of the
  // address.
  socklen_t len = sizeof addr;
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // 0 is never a port the kernel hands out, so the caller can treat it as failure.
    return 0;
  }
  // The address holds the port in network byte order; callers need it in the host's.
  return ntohs(addr.sin_port);
}

// Debian's adb, with its server on a port of its own and its key folder in a temporary home,
// so that it meets no other test's server and no real device state.
class RealAdb : public Adb {
 protected:
  static constexpr const char* kAdb = "/usr/bin/adb";

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, which is
    // why server_started_ exists.
    if (!fs::is_regular_file(kAdb)) {
      GTEST_SKIP() << "Debian's adb is not installed at " << kAdb;
    }
    const auto port = free_loopback_port();
    ASSERT_NE(port, 0);
    // Both variables must be set before adb first runs, since the server and its clients take the
    // port and the key folder from them.
    port_.emplace("ANDROID_ADB_SERVER_PORT", std::to_string(port).c_str());
    home_dir_.emplace("HOME", dir_.path().c_str());
    adb::iniciar_servidor(kAdb, patient_ms());
    // The server start reports no result, so this call finds out whether adb works here. A machine
    // that forbids it skips the tests instead of failing them.
    const auto probe = install::process::run_with_options(kAdb, {"devices"}, {}, patient_ms());
    if (!probe || probe->code != 0) {
      GTEST_SKIP() << "the adb server cannot start in this sandbox: "
                   << (probe ? probe->stderr_text : probe.error().display());
    }
    server_started_ = true;
  }

  void TearDown() override {
    // Runs while port_ is still set, so it stops this test's own server and not one that a user
    // has running. A start that was skipped leaves nothing to stop.
    if (server_started_) {
      (void)install::process::run_with_options(kAdb, {"kill-server"}, {}, patient_ms());
    }
  }

  // Optional because the port is known only in SetUp. These end before the fixture's own
  // variables, so HOME goes back through the unset state the base class made.
  std::optional<ScopedEnv> port_;
  std::optional<ScopedEnv> home_dir_;
  bool server_started_ = false;
};

TEST_F(RealAdb, ListsNoDeviceAndCountsAnAdbBesideTheLauncherAsBundled) {
  adb::Context context = context_;
  context.launcher_dir = "/usr/bin";
  // The fixture emptied this list; a fresh Context brings back the built-in folders, which the
  // second scan needs because PATH is unset.
  context.fixed_dirs = adb::Context{}.fixed_dirs;
  const auto scan = adb::scan(context);
  ASSERT_THAT(scan, IsOk());
  // The same program counts as bundled here only because the launcher folder is said to be
  // /usr/bin.
  EXPECT_EQ(*scan, (adb::AdbScan{"/usr/bin/adb", true, {}}));

  // Found in /usr/bin as a system folder, with the launcher elsewhere.
  context.launcher_dir = dir_.path() / "launcher";
  const auto system = adb::scan(context);
  ASSERT_THAT(system, IsOk());
  EXPECT_EQ(*system, (adb::AdbScan{"/usr/bin/adb", false, {}}));
}

TEST_F(RealAdb, RestartLeavesARunningServer) {
  adb::Context context = context_;
  // With PATH unset and no fixed folders, this is the one place where restart can find adb.
  context.launcher_dir = "/usr/bin";
  ASSERT_TRUE(adb::restart(context).has_value());
  // An adb client that finds no server starts one and says so on standard error. An empty standard
  // error therefore shows that restart itself left a server running, which the exit code alone
  // could not prove.
  const auto listed = install::process::run_with_options(kAdb, {"devices"}, {}, patient_ms()).value();
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.stderr_text, "") << "the server should already be up";
}

}  // namespace
