/*
 * Runs the install steps of RealEffects for real: a local release host serves the packages, a
 * temporary directory holds the suite, and the apps run as child processes. Most tests follow the
 * order the steps depend on, publish, extract, swap and sometimes restore_app, on one object,
 * because a swap needs what that same object's extract left behind. The two apps have different
 * layouts: pelto-sarn is one flat folder that a swap replaces, while pelto-bravik keeps version
 * folders beside the pointer files `current` and `previous`. Failures are mostly compared by their
 * displayed Portuguese text, so a change of wording breaks these tests.
 */
#include "install/effects.h"

#include "install/effects_detail.h"
#include "install/layout.h"
#include "install/marker.h"
#include "install/swap.h"
#include "services/supervise.h"
#include "services/supervise/supervised_apps.h"
#include "services/supervise_detail.h"
#include "support/matchers.h"
#include "support/node_app.h"
#include "support/release_host.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/time.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install::effects::RealEffects;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::FailsWith;
using testing_support::IsKind;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::TarEntry;
using testing_support::TempDir;

using testing_support::kQuickStop;
using testing_support::names_in;
using testing_support::patient_ms;
using testing_support::read_text;

// A success gives a fixed text instead of touching error(), which must not be called on a result
// that holds a value. A step that wrongly succeeds then shows up as a readable mismatch against
// the expected message.
template <class T>
std::string error_of(const install::Result<T>& result) {
  return result ? std::string("<no error>") : result.error().display();
}

// Takes both lists by value, so the lists of the caller stay as they were. The entries of `more`
// come after those of `files`.
std::vector<TarEntry> with(std::vector<TarEntry> files, std::vector<TarEntry> more) {
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

TEST(WithPort, ReplacesOnlyThePort) {
  struct Case {
    std::string_view url;
    std::string_view expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/health", "http://127.0.0.1:3017/health"},
      {"http://localhost/health", "http://localhost:3017/health"},
      {"http://[::1]:3000/health", "http://[::1]:3017/health"},
      {"http://[::1]/health", "http://[::1]:3017/health"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3017"},
      {"http://127.0.0.1:3000/a/b?c=d:e", "http://127.0.0.1:3017/a/b?c=d:e"},
      {"http://127.0.0.1:3000?x/y", "http://127.0.0.1:3017?x/y"},
      {"http://127.0.0.1?probe=a:b", "http://127.0.0.1:3017?probe=a:b"},
      {"http://127.0.0.1#a:b", "http://127.0.0.1:3017#a:b"},
      {"sem-esquema:3000/health", "sem-esquema:3000/health"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::effects::detail::with_port(c.url, 3017), c.expected) << c.url;
  }
}

// Only what follows the last dot is replaced: "pelto-sarn_1.4.2" loses ".2" and becomes
// "pelto-sarn_1.4.tar.gz", while "pelto-sarn_16" has no dot and just gains the suffix. Later tests
// look for the package under these shortened names, so they change together with this rule.
TEST(PackageFile, ReplacesTheLastDottedPartOfTheStagingName) {
  struct Case {
    const char* staging;
    const char* expected;
  };
  const Case cases[] = {
      {"/d/downloads/pelto-sarn_1.4.2", "/d/downloads/pelto-sarn_1.4.tar.gz"},
      {"/d/downloads/pelto-sarn_16", "/d/downloads/pelto-sarn_16.tar.gz"},
      {"/d/downloads/pelto-sarn_2.0.0-rc.1", "/d/downloads/pelto-sarn_2.0.0-rc.tar.gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::effects::detail::package_file(c.staging), fs::path(c.expected)) << c.staging;
  }
}

// Gives each test its own suite folder, release host, cancel flag and progress list, so nothing
// carries over from one test to the next. Tests may start apps freely, as TearDown stops both.
class EffectsTest : public testing::Test {
 protected:
  // The Node runtime must be there before an app can start. The folder under `xdg` is where a test
  // later writes the port file of pelto-bravik.
  void SetUp() override {
    ASSERT_TRUE(suite_.ensure().has_value());
    testing_support::install_node_runtime(dir_.path());
    fs::create_directories(xdg_dir_ / "pelto-bravik");
  }

  // Stops both apps whether or not the test started them, so stopping an app that does not run has
  // to succeed. GoogleTest calls this before the members are destroyed, so the temporary directory
  // is still there while the apps end. The check for child processes polls, because a process may
  // take a moment to disappear.
  void TearDown() override {
    for (const auto& app : {"pelto-sarn", "pelto-bravik"}) {
      EXPECT_TRUE(supervise::detail::stop(suite_, app, kQuickStop).has_value()) << app;
    }
    EXPECT_TRUE(testing_support::eventually([] { return testing_support::child_processes().empty(); }))
        << "a started process was left running";
  }

  // Each call makes an independent object with its own SupervisedApps, which is how a test
  // separates one install from the next; only the cancel flag and the progress list are common to
  // them. The default artifact will do for steps that download nothing.
  std::unique_ptr<RealEffects> effects(install::download::ArtifactSpec artifact = {},
                                       std::optional<std::string> release_id = "rel-1") {
    // The key is always that of the release host, whatever the spec of the caller held. A test can
    // therefore vary the signature or the digest, but not the key they are checked with.
    artifact.public_key = host_.key().public_key();
    // The progress callback captures `this`, so the object must not outlive the fixture. The tests
    // keep it in a local variable or a temporary, which is gone before TearDown runs.
    return std::make_unique<RealEffects>(
        suite_, std::make_shared<supervise::SupervisedApps>(), std::move(artifact), std::move(release_id),
        [this](std::uint64_t done, std::optional<std::uint64_t> total) { progress_.emplace_back(done, total); },
        cancel_);
  }

  // Puts `files` in `apps/<app>` as an installed release.
  void install_flat(const std::string& app, const std::vector<TarEntry>& files) {
    testing_support::write_files(suite_.app_dir(app), files);
  }

  // The app's port is not known beforehand, so this polls until supervision can name it; the
  // lambda stores each reading in `port`, and the last one is returned. ASSERT macros need a void
  // function, so a failure here is only recorded and 0 is returned. The app's log is printed when
  // no port appears.
  std::uint16_t start_and_wait(const std::string& app) {
    const auto started = supervise::start(suite_, app);
    EXPECT_THAT(started, IsOk());
    std::optional<std::uint16_t> port;
    EXPECT_TRUE(testing_support::eventually([&] { return (port = supervise::local_port(suite_, app)).has_value(); }))
        << read_text(suite_.app_log_file(app));
    return port.value_or(0);
  }

  // The order of the members matters: suite_ and xdg_dir_ are built from the path of dir_, and
  // xdg_ from xdg_dir_. As destruction runs in reverse, the directory goes last, after everything
  // that points into it.
  TempDir dir_;
  install::layout::Suite suite_{dir_.path()};
  fs::path xdg_dir_ = dir_.path() / "xdg";
  ScopedEnv xdg_{"XDG_DATA_HOME", xdg_dir_.c_str()};
  testing_support::ReleaseHost host_;
  // Shared with the objects effects() makes, so setting it cancels their steps from outside.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  // One entry per progress report: the bytes done so far and the total, which may be absent.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress_;
};

// With nothing running, backup fails with the text of porta_local, which shows that it looks up
// the port first and passes that error on unchanged. After the start, the same object finds the
// app, so the port is looked up anew at each call.
TEST_F(EffectsTest, BackupAsksTheAppOnItsOwnPort) {
  auto fx = effects();
  EXPECT_EQ(error_of(fx->porta_local("pelto-sarn")),
            "passo porta_local falhou: pelto-sarn não está escutando em porta nenhuma");
  EXPECT_EQ(error_of(fx->backup("pelto-sarn")),
            "passo porta_local falhou: pelto-sarn não está escutando em porta nenhuma");

  install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
  const std::uint16_t port = start_and_wait("pelto-sarn");
  EXPECT_EQ(fx->porta_local("pelto-sarn"), port);

  struct Case {
    const char* what;
    std::optional<std::string> reply;  // the app's backup-reply file; nothing: its default
    // Either the id that backup must return or the full text of its error.
    std::expected<std::string, std::string> expected;
  };
  // The first line of a reply file is the HTTP status and the rest is the body. A 2xx answer other
  // than 200 is accepted, and so is an empty id, since only the presence of a string `backupId`
  // counts: "" is returned as it is, while the number 5 is reported as missing.
  const Case cases[] = {
      {"default answer", std::nullopt, "bk-1.0.0"},
      {"another 2xx", "201\n{\"backupId\":\"b-7\",\"extra\":1}", "b-7"},
      {"empty id", "200\n{\"backupId\":\"\"}", ""},
      {"server error", "500\n{}", std::unexpected("passo backup falhou: o app respondeu 500 Internal Server Error")},
      {"numeric id", "200\n{\"backupId\":5}", std::unexpected("passo backup falhou: resposta sem backupId")},
      {"no id", "200\n{\"id\":\"x\"}", std::unexpected("passo backup falhou: resposta sem backupId")},
      {"not an object", "200\n[\"x\"]", std::unexpected("passo backup falhou: resposta sem backupId")},
  };
  const fs::path reply = suite_.app_dir("pelto-sarn") / "backup-reply";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the reply of the case before would still be there, and a case meant to see the
    // default answer would not. The app keeps running through the loop, so it has to read the file
    // at each request.
    fs::remove(reply);
    if (c.reply) {
      util::write_file(reply, *c.reply).value();
    }
    const auto id = fx->backup("pelto-sarn");
    if (c.expected) {
      ASSERT_THAT(id, IsOk());
      EXPECT_EQ(*id, *c.expected);
    } else {
      EXPECT_EQ(error_of(id), c.expected.error());
    }
  }
  // The body is not JSON at all. Only the step prefix is compared, as the rest of the text is not
  // fixed by this test.
  util::write_file(reply, "200\nnão é json").value();
  EXPECT_THAT(error_of(fx->backup("pelto-sarn")), StartsWith("passo backup falhou: "));
}

// One object is used throughout, first without a runtime and then with one, so start must look for
// the runtime at each call and not remember that it was missing.
TEST_F(EffectsTest, StopAndStartCarryTheSupervisionText) {
  auto fx = effects();
  install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
  fs::remove_all(dir_.path() / "runtime");
  EXPECT_EQ(error_of(fx->start("pelto-sarn")), "passo start falhou: pelto-node ainda não foi instalado nesta máquina");
  // The failed start left nothing running, and stopping an app that is not running counts as
  // success. A name that would lead out of the apps folder is an error instead.
  EXPECT_TRUE(fx->stop("pelto-sarn").has_value());
  EXPECT_EQ(error_of(fx->stop("../x")), "passo stop falhou: nome de aplicativo inválido: ../x");

  testing_support::install_node_runtime(dir_.path());
  EXPECT_EQ(fx->start("pelto-sarn"), install::StartOutcome::kLaunched);
  ASSERT_TRUE(supervise::status(suite_, "pelto-sarn").has_value());
  // A second start while the app runs is not an error; its separate outcome lets the caller tell a
  // fresh launch from an app that was already up.
  EXPECT_EQ(fx->start("pelto-sarn"), install::StartOutcome::kAlreadyRunning);
  ASSERT_TRUE(fx->stop("pelto-sarn").has_value());
  EXPECT_EQ(supervise::status(suite_, "pelto-sarn"), std::nullopt);
}

// Archiving an app that is not installed is an error, not an empty archive. The file goes into a
// backups folder of its own for each app, and only the start of its name, app and version, is
// fixed here.
TEST_F(EffectsTest, ArchiveWritesTheCodeArchive) {
  auto fx = effects();
  EXPECT_THAT(error_of(fx->archive("pelto-sarn", "1.0.0")), StartsWith("passo archive falhou: "));
  install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
  const auto archive = fx->archive("pelto-sarn", "1.0.0");
  ASSERT_THAT(archive, IsOk());
  EXPECT_EQ(archive->parent_path(), suite_.backups_dir() / "pelto-sarn");
  EXPECT_THAT(archive->filename().string(), StartsWith("pelto-sarn_1.0.0_"));
  EXPECT_TRUE(fs::is_regular_file(*archive));
}

TEST_F(EffectsTest, ExtractDownloadsProvesAndUnpacksTheRelease) {
  const auto artifact = host_.publish(testing_support::node_app_files("1.4.2"));
  auto fx = effects(artifact);
  const auto staging = fx->extract("pelto-sarn", "1.4.2");
  ASSERT_THAT(staging, IsOk());
  // The staging folder is named after app and version, and the package lies beside it in
  // downloads. Both stay there until a swap or the end of the object.
  EXPECT_EQ(*staging, suite_.downloads_dir() / "pelto-sarn_1.4.2");
  EXPECT_EQ(read_text(*staging / "VERSION"), "1.4.2\n");
  EXPECT_TRUE(fs::is_regular_file(suite_.downloads_dir() / "pelto-sarn_1.4.tar.gz"));
  ASSERT_FALSE(progress_.empty());
  // The last report must match the size of the package on disk, so a download may not end without
  // reporting its final byte.
  EXPECT_EQ(progress_.back().first, fs::file_size(suite_.downloads_dir() / "pelto-sarn_1.4.tar.gz"));

  // A version that cannot be a folder name is refused before anything is fetched.
  const int hits = host_.server().hits(artifact.url.substr(artifact.url.rfind('/')));
  // The refused versions hold a path separator, a leading dot, nothing at all, 65 characters or a
  // blank. The version becomes part of a folder name, so these are rejected rather than rewritten,
  // and the message repeats the version as given.
  for (const std::string& version : std::vector<std::string>{"1/../../x", ".hidden", "", std::string(65, '1'), "1 0"}) {
    EXPECT_EQ(error_of(fx->extract("pelto-sarn", version)),
              "passo extract falhou: versão com nome de pasta inválido: " + version);
  }
  EXPECT_EQ(host_.server().hits(artifact.url.substr(artifact.url.rfind('/'))), hits);
}

// Each case spoils one part of a good artifact, and the expected prefix tells which check refused
// it: no signature, a signature that does not fit, or a digest that does not fit. Downloaded bytes
// that fail a check must not stay behind.
TEST_F(EffectsTest, ExtractRefusesWhatItCannotProve) {
  const auto good = host_.publish(testing_support::node_app_files("2.0.0"));
  // A second key, unknown to the host. It signs an unrelated file, so its signature is well formed
  // but does not belong to the package.
  testing_support::MinisignKey stranger;
  const auto stranger_file = dir_.path() / "stranger.bin";
  util::write_file(stranger_file, "x").value();
  struct Case {
    const char* what;
    install::download::ArtifactSpec artifact;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"unsigned",
       {good.url, good.sha256, std::nullopt, good.public_key},
       "assinatura inválida: artefato publicado sem assinatura"},
      {"another key", {good.url, good.sha256, stranger.sign(stranger_file), good.public_key}, "assinatura inválida: "},
      {"another digest", {good.url, std::string(64, '0'), good.signature, good.public_key}, "checksum não confere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fx = effects(c.artifact);
    EXPECT_THAT(error_of(fx->extract("pelto-sarn", "2.0.0")), StartsWith(c.expected_prefix));
    EXPECT_FALSE(fs::exists(suite_.downloads_dir() / "pelto-sarn_2.0.tar.gz"));
    // A failed extract must not count as an extract: the swap still finds nothing to install,
    // instead of taking up a half-finished folder.
    EXPECT_EQ(error_of(fx->swap("pelto-sarn", "2.0.0")), "passo swap falhou: nada extraído: o passo extract não rodou");
  }
  // The flag is set before the step begins and the artifact is a good one, so only the cancel can
  // stop it. The error text has no step prefix, which sets a cancel apart from a failed step.
  cancel_->store(true);
  auto fx = effects(good);
  EXPECT_EQ(error_of(fx->extract("pelto-sarn", "2.0.0")), "cancelado pelo usuário");
  EXPECT_TRUE(fx->cancelled());
  EXPECT_FALSE(fs::exists(suite_.downloads_dir() / "pelto-sarn_2.0.tar.gz"));
}

// The installed .env holds the settings of this machine, so it wins over a packaged one: with
// "antigo" installed and "do-pacote" in the package, "antigo" remains. The packaged file is used
// only when there was none, and no file is made up when neither exists.
TEST_F(EffectsTest, FlatSwapKeepsTheAppsOwnEnv) {
  struct Case {
    const char* what;
    std::optional<std::string> old_env;
    std::optional<std::string> package_env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"old and packaged: the old one stays", "SEGREDO=antigo\n", "SEGREDO=do-pacote\n", "SEGREDO=antigo\n"},
      {"only the old one", "SEGREDO=antigo\n", std::nullopt, "SEGREDO=antigo\n"},
      {"only the packaged one", std::nullopt, "SEGREDO=do-pacote\n", "SEGREDO=do-pacote\n"},
      {"none", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The swap of the case before left release 2.0.0 and perhaps a .env, so each case starts from
    // a removed folder.
    fs::remove_all(suite_.app_dir("pelto-sarn"));
    // The extra file exists only in the old release. That it is gone after the swap shows that the
    // folder was replaced, not written over.
    install_flat("pelto-sarn", with(testing_support::node_app_files("1.0.0"), {TarEntry::file("so-no-velho", "x")}));
    if (c.old_env) {
      util::write_file(suite_.app_env_file("pelto-sarn"), *c.old_env, 0600).value();
    }
    auto files = testing_support::node_app_files("2.0.0");
    if (c.package_env) {
      files.push_back(TarEntry::file(".env", *c.package_env, 0600));
    }
    auto fx = effects(host_.publish(files), "rel-2");
    ASSERT_TRUE(fx->extract("pelto-sarn", "2.0.0").has_value());
    const auto swapped = fx->swap("pelto-sarn", "2.0.0");
    ASSERT_THAT(swapped, IsOk());

    EXPECT_EQ(read_text(suite_.app_dir("pelto-sarn") / "VERSION"), "2.0.0\n");
    EXPECT_FALSE(fs::exists(suite_.app_dir("pelto-sarn") / "so-no-velho"));
    if (c.expected) {
      EXPECT_EQ(read_text(suite_.app_env_file("pelto-sarn")), *c.expected);
    } else {
      EXPECT_FALSE(fs::exists(suite_.app_env_file("pelto-sarn")));
    }
    // Nothing of this name may remain beside the app folder once the swap is done; it would be a
    // second copy of the settings.
    EXPECT_FALSE(fs::exists(suite_.apps_dir() / "pelto-sarn.env-preservado"));
    EXPECT_EQ(names_in(suite_.downloads_dir()), std::set<std::string>{}) << "staging and package gone";
    const auto marker = install::marker::ReleaseMarker::read(suite_.app_dir("pelto-sarn"));
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->platform, "pelto-sarn");
    EXPECT_EQ(marker->version, "2.0.0");
    EXPECT_EQ(marker->release_id, "rel-2");
    // The time of the install cannot be known beforehand, so the test only asks that it parses.
    EXPECT_TRUE(util::parse_rfc3339(marker->installed_at).has_value());
    // The first swap used up the extracted folder, so the same object cannot swap twice without
    // another extract.
    EXPECT_EQ(error_of(fx->swap("pelto-sarn", "2.0.0")), "passo swap falhou: nada extraído: o passo extract não rodou");
  }
}

// The point at risk is the moment when the old folder is gone and the new one has not arrived: the
// .env of the user must survive it with the same content and the same 0600 mode.
TEST_F(EffectsTest, AFailedFlatSwapPutsTheEnvBack) {
  install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
  util::write_file(suite_.app_env_file("pelto-sarn"), "SEGREDO=antigo\n", 0600).value();
  auto fx = effects(host_.publish(testing_support::node_app_files("2.0.0")));
  const auto staging = fx->extract("pelto-sarn", "2.0.0");
  ASSERT_TRUE(staging.has_value());
  // The unpacked folder vanishes before the swap moves it: the move fails after the old
  // folder was removed.
  fs::remove_all(*staging);
  const auto swapped = fx->swap("pelto-sarn", "2.0.0");
  EXPECT_THAT(swapped, FailsWith(IsKind<install::InstallError::Io>()));
  EXPECT_EQ(read_text(suite_.app_env_file("pelto-sarn")), "SEGREDO=antigo\n");
  // The mask drops bits such as setuid and sticky, so the comparison sees exactly the read, write
  // and execute bits. A file put back with wider rights would let other users read the settings.
  EXPECT_EQ(fs::status(suite_.app_env_file("pelto-sarn")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(suite_.apps_dir() / "pelto-sarn.env-preservado"));
}

// One installation is carried through successive swaps, and each block builds on the state the one
// before left: flat install, 1.0.0, 2.0.0, 2.0.0 again, 3.0.0. Moving a block changes what the
// later ones expect.
TEST_F(EffectsTest, VersionedSwapsOfTheConnector) {
  const fs::path app = suite_.app_dir("pelto-bravik");
  const fs::path versions = suite_.versions_dir("pelto-bravik");
  const fs::path previous_dir = suite_.previous_dir("pelto-bravik");
  const auto pointer = [&](const char* name) { return install::layout::read_pointer(app, name); };
  // Makes a new object for each swap, as separate installs would. The extract is checked here,
  // while the result of the swap goes back to the caller to assert on.
  const auto swap_to = [&](const std::string& version) {
    auto fx = effects(host_.publish(testing_support::connector_files(version)), "rel-" + version);
    EXPECT_TRUE(fx->extract("pelto-bravik", version).has_value());
    return fx->swap("pelto-bravik", version);
  };

  // An install from before the version folders.
  testing_support::write_files(app, {TarEntry::file("Pelto.Bravik", "antigo", 0755)});
  util::write_file(suite_.app_env_file("pelto-bravik"), "PORT=5000\n", 0600).value();

  // The old flat files move to the previous folder, while the .env stays where it was. `previous`
  // has no value because the flat install has no version folder that it could name.
  ASSERT_TRUE(swap_to("1.0.0").has_value());
  EXPECT_EQ(read_text(previous_dir / "Pelto.Bravik"), "antigo");
  EXPECT_EQ(read_text(suite_.app_env_file("pelto-bravik")), "PORT=5000\n");
  EXPECT_EQ(fs::status(suite_.app_env_file("pelto-bravik")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(pointer("current"), "1.0.0");
  EXPECT_EQ(pointer("previous"), std::nullopt);
  EXPECT_EQ(names_in(versions), (std::set<std::string>{"1.0.0"}));
  // The release marker is kept twice, in the version folder and beside the pointers, and both
  // copies must be identical.
  EXPECT_EQ(read_text(versions / "1.0.0" / ".pelto-release.json"), read_text(app / ".pelto-release.json"));
  EXPECT_EQ(install::marker::ReleaseMarker::read(app)->version, "1.0.0");

  // The flat leftover is no longer needed once a real version folder can serve as the previous
  // one. `current` moves to 2.0.0, and its old value, 1.0.0, becomes `previous`.
  ASSERT_TRUE(swap_to("2.0.0").has_value());
  EXPECT_FALSE(fs::exists(previous_dir)) << "the leftover of the flat install goes";
  EXPECT_EQ(pointer("current"), "2.0.0");
  EXPECT_EQ(pointer("previous"), "1.0.0");
  EXPECT_EQ(names_in(versions), (std::set<std::string>{"1.0.0", "2.0.0"}));

  // The current version again: replaced in place, `previous` kept.
  util::write_file(versions / "2.0.0" / "velho", "x").value();
  // If this swap shifted the pointers like the others, `previous` would also become 2.0.0 and the
  // way back to 1.0.0 would be lost. The file "velho" shows that the old content of the folder
  // does not mix with the new.
  ASSERT_TRUE(swap_to("2.0.0").has_value());
  EXPECT_FALSE(fs::exists(versions / "2.0.0" / "velho"));
  EXPECT_EQ(pointer("current"), "2.0.0");
  EXPECT_EQ(pointer("previous"), "1.0.0");
  EXPECT_EQ(names_in(versions), (std::set<std::string>{"1.0.0", "2.0.0"}));

  // A third version prunes the oldest folder; a plain file there stays.
  util::write_file(versions / "LEIA-ME", "x").value();
  // Before this swap the folder holds 0.9.0, 1.0.0, 2.0.0 and the plain file. Afterwards `current`
  // is 3.0.0 and `previous` 2.0.0, so the two folders that neither pointer names are removed,
  // 0.9.0 with its subfolder too.
  fs::create_directories(versions / "0.9.0" / "sub");
  ASSERT_TRUE(swap_to("3.0.0").has_value());
  EXPECT_EQ(pointer("current"), "3.0.0");
  EXPECT_EQ(pointer("previous"), "2.0.0");
  EXPECT_EQ(names_in(versions), (std::set<std::string>{"2.0.0", "3.0.0", "LEIA-ME"}));
  EXPECT_EQ(read_text(versions / "3.0.0" / "VERSION"), "3.0.0\n");
  EXPECT_EQ(install::marker::ReleaseMarker::read(versions / "3.0.0")->release_id, "rel-3.0.0");
  EXPECT_EQ(read_text(suite_.app_env_file("pelto-bravik")), "PORT=5000\n") << "never touched by a versioned swap";
  EXPECT_EQ(names_in(suite_.downloads_dir()), std::set<std::string>{});

  auto fx = effects(host_.publish(testing_support::connector_files("4.0.0")));
  ASSERT_TRUE(fx->extract("pelto-bravik", "4.0.0").has_value());
  // The version is checked again at the swap, although the extract before it had a valid one, and
  // the refusal leaves the pointers untouched.
  EXPECT_EQ(error_of(fx->swap("pelto-bravik", "../4")), "passo swap falhou: versão com nome de pasta inválido: ../4");
  EXPECT_EQ(pointer("current"), "3.0.0");
}

// With no archive to fall back on, restore_app can only succeed from what the swap of the same
// object kept. That is why extract, swap and restore share one `fx`.
TEST_F(EffectsTest, ARollbackPutsTheReplacedReleaseBackWithoutTheArchive) {
  // Each case lays out what is installed, swaps one release in, rolls it back through an
  // archive that does not exist, and finds everything as it was.
  const fs::path missing_archive = dir_.path() / "nenhum.zip";
  const fs::path bravik = suite_.app_dir("pelto-bravik");
  // Writes only the version folder. Pointers and marker are left to each case, as their absence is
  // part of some layouts.
  const auto connector = [&](const std::string& version) {
    testing_support::write_files(suite_.versions_dir("pelto-bravik") / version,
                                 testing_support::connector_files(version));
  };
  struct Case {
    const char* what;
    std::string app;
    std::string version;
    // Returns void because the ASSERT macros used inside require it.
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a flat app", "pelto-sarn", "2.0.0",
       [&] {
         install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
         util::write_file(suite_.app_env_file("pelto-sarn"), "SEGREDO=antigo\n", 0600).value();
         ASSERT_TRUE(install::effects::stamp_release(suite_, "pelto-sarn", "1.0.0", "rel-1").has_value());
       }},
      {"the connector's new version", "pelto-bravik", "3.0.0",
       [&] {
         // Swapping in 3.0.0 makes 2.0.0 the previous version and prunes 1.0.0. The rollback
         // therefore has to bring back that pruned folder as well as both pointers.
         connector("1.0.0");
         connector("2.0.0");
         util::write_file(bravik / "current", "2.0.0").value();
         util::write_file(bravik / "previous", "1.0.0").value();
         ASSERT_TRUE(install::effects::stamp_release(suite_, "pelto-bravik", "2.0.0", "rel-1").has_value());
       }},
      {"the connector's current version again", "pelto-bravik", "2.0.0",
       [&] {
         // There is no `previous` and no marker here, and the new release has the same version as
         // the installed one. The rollback must restore the old content of the folder and also
         // remove the marker the swap wrote, rather than leave it behind.
         connector("2.0.0");
         util::write_file(bravik / "current", "2.0.0").value();
       }},
      {"the connector's flat install from before the version folders", "pelto-bravik", "1.0.0",
       [&] {
         // The swap moves these files aside and creates pointers and a version folder; the
         // rollback has to undo all of it and end with the plain flat folder again.
         testing_support::write_files(bravik, {TarEntry::file("Pelto.Bravik", "antigo", 0755)});
         util::write_file(suite_.app_env_file("pelto-bravik"), "PORT=5000\n", 0600).value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(suite_.apps_dir());
    fs::create_directories(suite_.apps_dir());
    c.arrange();
    // Taken after the arrangement and over the whole apps folder, so leftovers beside the app's
    // own folder would be noticed too.
    const auto before = testing_support::tree_of(suite_.apps_dir());
    {
      // The inner scope destroys `fx` before the trees are compared. What the object still held
      // for the rollback is then released, and the check that downloads is empty sees the final
      // state.
      auto files = c.app == "pelto-bravik" ? testing_support::connector_files(c.version)
                                           : testing_support::node_app_files(c.version);
      // The extra file makes the release differ from the installed one even when the version is
      // the same.
      files.push_back(TarEntry::file("novo", "x"));
      auto fx = effects(host_.publish(files));
      ASSERT_TRUE(fx->extract(c.app, c.version).has_value());
      const auto swapped = fx->swap(c.app, c.version);
      ASSERT_THAT(swapped, IsOk());
      // Without this check the case would also pass if the swap had done nothing and there were
      // nothing to roll back.
      ASSERT_NE(testing_support::tree_of(suite_.apps_dir()), before);
      const auto restored = fx->restore_app(c.app, missing_archive);
      ASSERT_THAT(restored, IsOk());
    }
    EXPECT_EQ(testing_support::tree_of(suite_.apps_dir()), before);
    EXPECT_EQ(names_in(suite_.downloads_dir()), std::set<std::string>{});
  }
}

// The connector's 1.0.0 as this launcher installs it: its version folder with its release
// marker, `current`, and the same marker beside the pointers.
void lay_out_connector(const install::layout::Suite& suite) {
  const fs::path installed = suite.versions_dir("pelto-bravik") / "1.0.0";
  testing_support::write_files(installed, testing_support::connector_files("1.0.0"));
  util::write_file(suite.app_dir("pelto-bravik") / "current", "1.0.0").value();
  // The marker is stamped beside the pointers and then copied, not stamped twice, so both copies
  // are the same down to the install time.
  ASSERT_TRUE(install::effects::stamp_release(suite, "pelto-bravik", "1.0.0", "rel-1").has_value());
  fs::copy_file(suite.app_dir("pelto-bravik") / install::marker::ReleaseMarker::kFileName,
                installed / install::marker::ReleaseMarker::kFileName);
}

TEST_F(EffectsTest, AStartOfTheConnectorDuringItsSwapOrRollbackLeavesThemAlone) {
  // A start of the connector puts right what an install cut short left (its recovery); one that
  // comes while an install swaps the connector in or rolls it back, as a user's start or the
  // install's own may, must neither fail them nor leave the release marker beside the pointers
  // naming a version `current` does not.
  const fs::path app = suite_.app_dir("pelto-bravik");
  const auto artifact = host_.publish(testing_support::connector_files("2.0.0"));
  const auto apart = [&] {
    const auto marker = install::marker::ReleaseMarker::read(app);
    const auto current = install::layout::read_pointer(app, "current");
    return (marker ? marker->version : "no marker") != current.value_or("no current");
  };
  // Runs `step` while another thread starts the connector over and over.
  const auto while_starting = [&](const std::function<install::Result<void>()>& step) {
    // The thread refers to `done` and to the fixture, so it has to be joined before this function
    // returns. What recover_app returns is not looked at: the test is about the step that runs
    // beside it.
    std::atomic<bool> done = false;
    std::thread starts([&] {
      while (!done) {
        install::swap::recover_app(suite_, "pelto-bravik");
      }
    });
    const auto result = step();
    done = true;
    starts.join();
    return result;
  };
  // Whether a start hits a critical moment depends on timing, so the race is repeated up to 30
  // times, each on a freshly laid out installation. The loop ends at the first failure, which
  // keeps the output to the round that matters.
  for (int round = 0; round < 30 && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    fs::remove_all(suite_.apps_dir());
    lay_out_connector(suite_);
    auto fx = effects(artifact, "rel-2");
    ASSERT_THAT(fx->extract("pelto-bravik", "2.0.0"), IsOk());
    EXPECT_THAT(while_starting([&] { return fx->swap("pelto-bravik", "2.0.0"); }), IsOk());
    EXPECT_FALSE(apart()) << "after the swap";
    EXPECT_THAT(while_starting([&] { return fx->restore_app("pelto-bravik", dir_.path() / "nenhum.zip"); }), IsOk());
    EXPECT_FALSE(apart()) << "after the rollback";
    EXPECT_EQ(install::layout::read_pointer(app, "current"), "1.0.0");
  }
}

TEST_F(EffectsTest, ARollbackNeverCopiesWhatALinkAtTheConnectorsMarkerNames) {
  // 1.0.0 as a launcher from before the markers in version folders left it, with a link where
  // the marker beside the pointers is: the rollback takes it for no marker.
  const fs::path app = suite_.app_dir("pelto-bravik");
  lay_out_connector(suite_);
  // Without the copy in the version folder, the path beside the pointers is the only place left
  // where the rollback could find a marker for 1.0.0.
  fs::remove(suite_.versions_dir("pelto-bravik") / "1.0.0" / install::marker::ReleaseMarker::kFileName);
  const fs::path elsewhere = dir_.path() / "alheio";
  util::write_file(elsewhere, "PRIVADO\n", 0600).value();
  fs::remove(app / install::marker::ReleaseMarker::kFileName);
  fs::create_symlink(elsewhere, app / install::marker::ReleaseMarker::kFileName);

  auto fx = effects(host_.publish(testing_support::connector_files("2.0.0")));
  ASSERT_THAT(fx->extract("pelto-bravik", "2.0.0"), IsOk());
  ASSERT_THAT(fx->swap("pelto-bravik", "2.0.0"), IsOk());
  ASSERT_THAT(fx->restore_app("pelto-bravik", dir_.path() / "nenhum.zip"), IsOk());
  EXPECT_EQ(install::layout::read_pointer(app, "current"), "1.0.0");
  // symlink_status looks at the link itself; a plain exists would follow it and miss a link whose
  // target is gone. Neither the link nor a copy of the private file may remain here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app / install::marker::ReleaseMarker::kFileName)))
      << read_text(app / install::marker::ReleaseMarker::kFileName);
  // The target must not have been written through the link either.
  EXPECT_EQ(read_text(elsewhere), "PRIVADO\n");
}

// The archive is made by one object and restored by another. The second has no swap to undo, so it
// has to use the archive it is given.
TEST_F(EffectsTest, ARestoreWithoutASwapOfItsOwnUnpacksTheArchive) {
  install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
  const auto before = testing_support::tree_of(suite_.app_dir("pelto-sarn"));
  const auto archive = effects()->archive("pelto-sarn", "1.0.0");
  ASSERT_THAT(archive, IsOk());
  // One file too many and one too few: the restore must remove "estranho" as well as bring back
  // VERSION, so unpacking over the present folder would not be enough.
  install_flat("pelto-sarn", {TarEntry::file("estranho", "x")});
  fs::remove(suite_.app_dir("pelto-sarn") / "VERSION");
  ASSERT_TRUE(effects()->restore_app("pelto-sarn", *archive).has_value());
  EXPECT_EQ(testing_support::tree_of(suite_.app_dir("pelto-sarn")), before);

  // A swap that failed before it moved anything changed nothing: there is nothing to restore.
  auto fx = effects(host_.publish(testing_support::node_app_files("2.0.0")));
  const auto staging = fx->extract("pelto-sarn", "2.0.0");
  ASSERT_TRUE(staging.has_value());
  fs::remove_all(*staging);
  ASSERT_FALSE(fx->swap("pelto-sarn", "2.0.0").has_value());
  // The archive does not exist, so an attempt to read it would fail. Success shows that a swap was
  // tried on this object and that restore_app goes by its outcome, not by the archive.
  EXPECT_TRUE(fx->restore_app("pelto-sarn", dir_.path() / "nenhum.zip").has_value());
  EXPECT_EQ(testing_support::tree_of(suite_.app_dir("pelto-sarn")), before);

  // The same for the connector, whose swap records its pointers before it changes anything.
  const fs::path bravik = suite_.app_dir("pelto-bravik");
  struct Layout {
    const char* what;
    std::function<void()> arrange;
  };
  const Layout layouts[] = {
      {"version folders",
       [&] {
         testing_support::write_files(suite_.versions_dir("pelto-bravik") / "1.0.0",
                                      testing_support::connector_files("1.0.0"));
         util::write_file(bravik / "current", "1.0.0").value();
       }},
      {"a flat install from before the version folders",
       [&] { testing_support::write_files(bravik, testing_support::connector_files("1.0.0")); }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    fs::remove_all(bravik);
    layout.arrange();
    util::write_file(suite_.app_env_file("pelto-bravik"), "PORT=5000\n", 0600).value();
    ASSERT_TRUE(install::effects::stamp_release(suite_, "pelto-bravik", "1.0.0", "rel-1").has_value());
    const auto installed = testing_support::tree_of(bravik);
    // A new object for each layout, so the record of one failed swap cannot influence the next.
    auto connector = effects(host_.publish(testing_support::connector_files("2.0.0")));
    const auto unpacked = connector->extract("pelto-bravik", "2.0.0");
    ASSERT_TRUE(unpacked.has_value());
    fs::remove_all(*unpacked);
    ASSERT_FALSE(connector->swap("pelto-bravik", "2.0.0").has_value());
    EXPECT_THAT(connector->restore_app("pelto-bravik", dir_.path() / "nenhum.zip"), IsOk());
    EXPECT_EQ(testing_support::tree_of(bravik), installed);
  }
}

TEST_F(EffectsTest, AnInstallThatEndsLeavesNothingInDownloads) {
  install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
  {
    // The block ends the object without a swap, as an install that fails in between would. Its
    // destruction has to clear both the package and the staging folder, while the installed 1.0.0
    // stays as it is.
    auto fx = effects(host_.publish(testing_support::node_app_files("2.0.0")));
    ASSERT_TRUE(fx->extract("pelto-sarn", "2.0.0").has_value());
    EXPECT_FALSE(names_in(suite_.downloads_dir()).empty());
  }  // the install failed before its swap
  EXPECT_EQ(names_in(suite_.downloads_dir()), std::set<std::string>{});
  EXPECT_EQ(read_text(suite_.app_dir("pelto-sarn") / "VERSION"), "1.0.0\n");
}

TEST_F(EffectsTest, NodeProgramsRunWhereTheirFilesAre) {
  install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
  auto files = with(testing_support::node_app_files("2.0.0"),
                    {TarEntry::file("scripts/fail.js", "console.error('deu ruim');\nprocess.exit(3);\n")});
  auto fx = effects(host_.publish(files));
  const auto staging = fx->extract("pelto-sarn", "2.0.0");
  ASSERT_TRUE(staging.has_value());

  // Before the swap the script runs from the unpacked release.
  ASSERT_TRUE(fx->run_script(*staging / "scripts/seed.js", patient_ms()).has_value());
  EXPECT_EQ(read_text(*staging / "scripts" / "seeded.txt"), "2.0.0");
  // A missing script is noticed before Node is started, and the message names the full path.
  EXPECT_EQ(error_of(fx->run_script(*staging / "scripts/nada.js", patient_ms())),
            fmt::format("passo run_script falhou: {} não existe no artefato", (*staging / "scripts/nada.js").string()));

  // After it, from where the swap moved it.
  ASSERT_TRUE(fx->swap("pelto-sarn", "2.0.0").has_value());
  // The file was written into the staging folder before the swap and moved along with it. It is
  // removed so that its return proves that the second run took place in the app folder.
  fs::remove(suite_.app_dir("pelto-sarn") / "scripts" / "seeded.txt");
  // The caller still passes the staging path, though that folder no longer exists; run_script has
  // to translate it to the place the swap moved it to.
  const auto seeded = fx->run_script(*staging / "scripts/seed.js", patient_ms());
  ASSERT_THAT(seeded, IsOk());
  EXPECT_EQ(read_text(suite_.app_dir("pelto-sarn") / "scripts" / "seeded.txt"), "2.0.0");
  // The text joins the exit code of the script, 3, with its error output, without the line break
  // that console.error adds.
  EXPECT_EQ(error_of(fx->run_script(*staging / "scripts/fail.js", patient_ms())),
            "passo run_script falhou: código Some(3): deu ruim");

  ASSERT_TRUE(fx->migrate("pelto-sarn", patient_ms()).has_value());
  EXPECT_EQ(read_text(suite_.app_dir("pelto-sarn") / "migrated.txt"), "2.0.0\n");
  ASSERT_TRUE(fx->restore_database("pelto-sarn", "bk-9").has_value());
  EXPECT_EQ(read_text(suite_.app_dir("pelto-sarn") / "restored.txt"), "bk-9");

  // Unlike run_script, migrate does not look for its program first: Node starts, cannot find it
  // and ends with code 1. The rest of the message is Node's own, so only the prefix is compared.
  fs::remove(suite_.app_dir("pelto-sarn") / "dist/database/migrate.js");
  EXPECT_THAT(error_of(fx->migrate("pelto-sarn", patient_ms())), StartsWith("passo migrate falhou: código Some(1): "));

  // When the program cannot be launched at all, the message names the path of the Node binary in
  // the place where the step name otherwise stands.
  fs::remove_all(dir_.path() / "runtime");
  EXPECT_EQ(error_of(fx->restore_database("pelto-sarn", "bk-9")),
            fmt::format("passo {} falhou: não foi possível iniciar: No such file or directory",
                        (suite_.runtime_bin_dir("node") / "node").string()));
}

// The script writes to a relative path, so the file landing in the 2.0.0 folder shows that the
// program runs with the version folder, not the app folder, as its working directory. That folder
// is found through `current`, which is written by hand here without a swap.
TEST_F(EffectsTest, TheConnectorsDatabaseProgramsRunInItsCurrentVersion) {
  const fs::path folder = suite_.versions_dir("pelto-bravik") / "2.0.0";
  testing_support::write_files(folder, with(testing_support::connector_files("2.0.0"),
                                            {TarEntry::file("dist/database/restore.js",
                                                            "require('fs').writeFileSync('restored.txt', "
                                                            "process.argv[2]);\n")}));
  util::write_file(suite_.app_dir("pelto-bravik") / "current", "2.0.0").value();
  auto fx = effects();
  ASSERT_TRUE(fx->migrate("pelto-bravik", patient_ms()).has_value());
  EXPECT_EQ(read_text(folder / "migrated.txt"), "2.0.0\n");
  ASSERT_TRUE(fx->restore_database("pelto-bravik", "bk-3").has_value());
  EXPECT_EQ(read_text(folder / "restored.txt"), "bk-3");
}

TEST_F(EffectsTest, HealthcheckPollsTheAppsOwnPort) {
  auto fx = effects();
  auto& server = host_.server();
  server.answer("/health", 200, "ok");
  server.answer("/doente", 503, "não");
  server.redirect("/desvio", server.url("/health"));

  // Not running: the plan's address as it is.
  EXPECT_TRUE(fx->healthcheck("pelto-sarn", server.url("/health"), patient_ms()).has_value());
  // Long enough for a second reading after the pause between readings, on a loaded machine too.
  const std::uint64_t sick_limit = patient_ms(1500ms);
  // A 503 does not end the check at once, as an app may still be starting up; it is asked again
  // until the limit, and then the address and the limit are reported.
  EXPECT_EQ(error_of(fx->healthcheck("pelto-sarn", server.url("/doente"), sick_limit)),
            fmt::format("passo healthcheck falhou: {} não respondeu em {} ms", server.url("/doente"), sick_limit));
  EXPECT_GE(server.hits("/doente"), 2) << "polled until the time-out";
  // The redirect points to the healthy page, yet the result is still a failure that names the
  // address first asked for.
  EXPECT_EQ(error_of(fx->healthcheck("pelto-sarn", server.url("/desvio"), 0)),
            fmt::format("passo healthcheck falhou: {} não respondeu em 0 ms", server.url("/desvio")));

  // Running: its own port, whatever the plan says.
  install_flat("pelto-sarn", testing_support::node_app_files("1.0.0"));
  const std::uint16_t port = start_and_wait("pelto-sarn");
  // Nothing is expected on port 1 of the plan's address, so success means that the port was
  // exchanged for the app's own while the path /health was kept.
  EXPECT_TRUE(fx->healthcheck("pelto-sarn", "http://127.0.0.1:1/health", patient_ms()).has_value());
  util::write_file(suite_.app_dir("pelto-sarn") / "health-status", "500").value();
  // The address in the message is the one really polled: "localhost" without a port gains the port
  // of the running app, by the same rule as with_port.
  EXPECT_EQ(error_of(fx->healthcheck("pelto-sarn", "http://localhost/health", 600)),
            fmt::format("passo healthcheck falhou: http://localhost:{}/health não respondeu em 600 ms", port));
}

TEST_F(EffectsTest, TheConnectorsHealthcheckWantsStatusOk) {
  auto& server = host_.server();
  // The local server plays the connector: its port is written to the file in the data folder where
  // the check looks for it. The doubled braces are fmt's escape, so the file reads {"port":N}.
  util::write_file(xdg_dir_ / "pelto-bravik" / "local-api.json", fmt::format(R"({{"port":{}}})", server.port()))
      .value();
  // The status code alone is not enough here: this answer is a 200, but its `status` is "busy", so
  // the check keeps waiting and runs into the time limit.
  server.answer("/health", 200, R"({"status":"busy","version":"2.0.0","busy":true})");
  auto fx = effects();
  EXPECT_EQ(error_of(fx->healthcheck("pelto-bravik", "http://127.0.0.1:1/ignorado", 600)),
            "passo healthcheck falhou: pelto-bravik não respondeu ao /health em 600 ms");
  server.answer("/health", 200, R"({"status":"ok","version":"2.0.0","busy":false})");
  EXPECT_TRUE(fx->healthcheck("pelto-bravik", "http://127.0.0.1:1/ignorado", patient_ms()).has_value());
  // The plan's address plays no part for the connector, neither its port nor its path.
  EXPECT_EQ(server.hits("/ignorado"), 0);
}

// Without a release id the key is still written, with the value null, and reads back as no value.
// No app files are laid out first, so stamping does not depend on an installed release.
TEST_F(EffectsTest, StampReleaseWritesTheMarker) {
  ASSERT_TRUE(install::effects::stamp_release(suite_, "pelto-sarn", "1.2.3", std::nullopt).has_value());
  const auto marker = install::marker::ReleaseMarker::read(suite_.app_dir("pelto-sarn"));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->platform, "pelto-sarn");
  EXPECT_EQ(marker->version, "1.2.3");
  EXPECT_EQ(marker->release_id, std::nullopt);
  EXPECT_THAT(read_text(suite_.app_dir("pelto-sarn") / ".pelto-release.json"), HasSubstr("\"releaseId\": null"));
}

}  // namespace
