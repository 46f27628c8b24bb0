// Driver packages asked for by the connector, installed or refused through the commands while
// the local API runs (this program starts it once), and the folder proposed for saving.

#include "commands/environment.h"
#include "commands/environment_detail.h"

#include "install/settings.h"
#include "install/verify.h"
#include "services/drivers.h"
#include "services/local_api.h"
#include "support/archives.h"
#include "support/commands.h"
#include "support/http_server.h"
#include "support/matchers.h"
#include "support/minisign.h"
#include "util/files.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::CommandHome;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;
using testing_support::json;
using testing_support::shown;

// Each test of this fixture names a package of its own. The API runs for the whole suite and
// remembers how a job ended, so a reused name would answer "ready" or "failed" where a test
// expects "downloading".
constexpr const char* kPackage = "impressora@1.2.0";
constexpr const char* kTarget = "linux-x64";

// The zip, its key, the server and the running API are shared by the suite through `world_`, while
// `home_` is made anew for each test. That is why a test can match the whole log but must not
// assume that the API has no earlier jobs.
class Drivers : public testing::Test {
 protected:
  struct World {
    testing_support::TempDir dir;
    testing_support::MinisignKey key;
    testing_support::HttpServer server;
    std::string sha256;
    std::string signature;
    std::vector<std::pair<std::string, std::string>> asked;
    std::mutex mutex;
  };

  static void SetUpTestSuite() {
    world_ = new World();
    const fs::path zip = world_->dir.path() / "driver.zip";
    testing_support::write_zip(
        zip, {{"driver.json", R"({"library":"lib/impressora.so"})"}, {"lib/impressora.so", "ELF de mentira"}});
    // Hash and signature are taken from the same file the server hands out, so a test that
    // withholds one of them knows that nothing else can be the reason for the refusal.
    world_->sha256 = install::verify::sha256_file(zip).value();
    world_->signature = world_->key.sign(zip);
    world_->server.serve("/driver.zip", util::read_file(zip).value());
    // The callback downloads nothing. A job therefore stays at "downloading" until the test itself
    // runs `install_driver` or `driver_failed`.
    const auto started = local_api::start(world_->dir.path() / "raiz-da-api", world_->dir.path() / "conector",
                                          [](const std::string& package, const std::string& target) {
                                            const std::lock_guard lock(world_->mutex);
                                            world_->asked.emplace_back(package, target);
                                          });
    ASSERT_THAT(started, IsOk());
  }
  static void TearDownTestSuite() {
    // The running API keeps the connector folder's path for the rest of the process.
    delete world_;
    world_ = nullptr;
  }

  // Valid once `SetUpTestSuite` has started the API, because the pointer is dereferenced without a
  // check.
  static local_api::LocalApi& api() { return *local_api::ATUAL.get(); }

  // Calls the command's body directly, with an app that checks signatures against the suite's key.
  // A `signature` of nullopt stands for a package published unsigned.
  util::Expected<void, std::string> install(const std::string& package, const std::optional<std::string>& signature,
                                            const std::string& sha256) const {
    return commands::install_driver(home_.app_with_key(world_->key.public_key()), package, kTarget,
                                    world_->server.url("/driver.zip"), sha256, signature);
  }

  CommandHome home_;
  static World* world_;
};

Drivers::World* Drivers::world_ = nullptr;

TEST_F(Drivers, ARequestedDriverIsInstalledAndItsJobEnds) {
  EXPECT_EQ(api().ensure(kPackage, kTarget), "downloading");
  const auto installed = install(kPackage, world_->signature, world_->sha256);
  ASSERT_THAT(installed, IsOk());
  // The folder is worked out from the API's connector folder, not from `home_`: the driver has to
  // land where the API looks for it, or the next `ensure` would not say "ready".
  const auto folder = drivers::driver_dir(api().connector_dir(), kPackage, kTarget).value();
  EXPECT_TRUE(fs::is_regular_file(folder / "lib/impressora.so"));
  EXPECT_EQ(api().ensure(kPackage, kTarget), "ready");
  EXPECT_THAT(home_.log_lines(), ElementsAre(fmt::format("install_driver {} {}", kPackage, kTarget),
                                             fmt::format("  driver {} instalado em {}", kPackage, folder.string())));
  EXPECT_TRUE(fs::is_empty(home_.suite().downloads_dir())) << "the downloaded package stays behind";
}

TEST_F(Drivers, AFailedInstallEndsTheJobAsFailed) {
  const std::string package = "balanca@2.0.0";
  EXPECT_EQ(api().ensure(package, kTarget), "downloading");
  // The hash is the right one, so the missing signature alone makes the install fail.
  const auto unsigned_install = install(package, std::nullopt, world_->sha256);
  ASSERT_THAT(unsigned_install, FailsWithText(StartsWith("assinatura inválida: ")));
  EXPECT_EQ(api().ensure(package, kTarget), "failed");
  EXPECT_THAT(home_.log_lines(), ElementsAre(fmt::format("install_driver {} {}", package, kTarget),
                                             fmt::format("  driver {} FALHOU: {}", package, unsigned_install.error())));
  EXPECT_FALSE(drivers::is_installed(api().connector_dir(), package, kTarget));
}

// Here the job is ended from outside, with no install tried, which is why the log stays empty.
TEST_F(Drivers, DriverFailedEndsTheJobAndAnswersNull) {
  const std::string package = "gaveta@0.1.0";
  EXPECT_EQ(api().ensure(package, kTarget), "downloading");
  EXPECT_EQ(
      shown(home_.run("driver_failed", json(fmt::format(R"({{"package":"{}","target":"{}"}})", package, kTarget)))),
      "null");
  EXPECT_EQ(api().ensure(package, kTarget), "failed");
  EXPECT_THAT(home_.log_lines(), IsEmpty());
}

// Being refused for the signature proves that the arguments were read and handed on, since a
// missing or misnamed argument would give another error. No job was asked for beforehand.
TEST_F(Drivers, TheCommandReadsItsArgumentsAndReachesTheBody) {
  const std::string package = "leitor@3.0.0";
  const auto answer =
      home_.run("install_driver",
                json(fmt::format(R"({{"package":"{}","target":"{}","url":"{}","sha256":"{}","signature":null}})",
                                 package, kTarget, world_->server.url("/driver.zip"), world_->sha256)));
  EXPECT_THAT(answer,
              FailsWith("assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem"));
}

TEST(DownloadFolder, ProposesTheLastFolderThenTheDesktopsDownloadsThenHome) {
  const CommandHome home;
  // Without this variable the desktop's file is looked up in `.config` under the home folder,
  // where the test writes it further down.
  const testing_support::ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
  const fs::path last = home.home() / "ultima pasta";
  fs::create_directories(last);
  install::settings::Settings settings;
  settings.last_download_dir = last.string();
  ASSERT_TRUE(install::settings::Settings::save(settings, home.suite()).has_value());
  EXPECT_EQ(shown(home.run("download_folder")), util::json::compact(util::json::Json(last.string())));

  // The setting still names the folder, but a folder that is gone is passed over. There is no
  // `user-dirs.dirs` yet either, so the home folder is proposed.
  fs::remove(last);
  EXPECT_EQ(shown(home.run("download_folder")), util::json::compact(util::json::Json(home.home().string())));

  fs::create_directories(home.home() / ".config");
  ASSERT_TRUE(util::write_file(home.home() / ".config/user-dirs.dirs",
                               "# gerado\nXDG_DESKTOP_DIR=\"$HOME/Mesa\"\nXDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n")
                  .has_value());
  // The test does not create `Transferências`: unlike the last folder, the desktop's one is
  // proposed without having to exist.
  EXPECT_EQ(shown(home.run("download_folder")),
            util::json::compact(util::json::Json((home.home() / "Transferências").string())));
  EXPECT_THAT(home.log_lines(), IsEmpty());
}

TEST(DownloadFolder, WithoutHomeTheAccountsHomeFolderIsUsed) {
  const CommandHome home;
  // Declared after `home`, so it is destroyed first and the variable is put back before the test
  // home goes away.
  const testing_support::ScopedEnv no_home("HOME", nullptr);
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const auto answer = home.run("download_folder");
  ASSERT_THAT(answer, IsOk());
  // Just the beginning is compared, because the real account may have a download folder configured
  // below its home.
  EXPECT_THAT(answer->get<std::string>(), StartsWith(account->pw_dir));
}

// The text is parsed without touching the disk, so `/home/ana` need not exist. Quotes and
// surrounding blanks are optional, and an unquoted value runs to the end of its line, spaces
// included. The home folder itself, with or without the final slash, a relative path and a
// commented line all count as no folder.
TEST(UserDirs, TheDownloadFolderLineIsReadAsTheDesktopWritesIt) {
  const fs::path home = "/home/ana";
  const struct {
    const char* text;
    std::optional<fs::path> folder;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", fs::path("/home/ana/Downloads")},
      {"  XDG_DOWNLOAD_DIR=\"/mnt/dados/baixados\"  \n", fs::path("/mnt/dados/baixados")},
      {"XDG_DOWNLOAD_DIR=$HOME/Sem Aspas\n", fs::path("/home/ana/Sem Aspas")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::detail::xdg_download_dir(c.text, home), c.folder) << c.text;
  }
}

}  // namespace
