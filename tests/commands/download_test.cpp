// `download_artifact` against a loopback artifact server with real minisign signatures: the
// names it picks, the user's files it must never touch, progress events and cancellation.

#include "commands/install.h"
#include "commands/install_detail.h"

#include "install/settings.h"
#include "install/verify.h"
#include "support/commands.h"
#include "support/http_server.h"
#include "support/matchers.h"
#include "support/minisign.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::detail::checked_file_name;
using commands::detail::numbered_name;
using commands::detail::part_path;
using testing::ElementsAre;
using testing_support::CommandHome;
using testing_support::FailsWithText;
using testing_support::IsOk;
using testing_support::names_in;
using testing_support::RecordingSink;
using testing_support::shown;
using util::json::Json;

TEST(DownloadNames, AFileNameIsTrimmedAndThenMustBePlainAscii) {
  const std::string longest(120, 'a');
  // Trimming comes before the length check: 120 letters with a space on each side pass, 121
  // letters do not. A leading dot is refused even when blanks hide it. Refusing separators and
  // ".." keeps the file inside the chosen folder.
  const struct {
    std::string sent;
    std::optional<std::string> used;
  } cases[] = {
      {"  app.apk \t", "app.apk"},
      {"Pacote_1-final.tar.gz", "Pacote_1-final.tar.gz"},
      {"app.", "app."},
      {longest, longest},
      {" " + longest + " ", longest},
      {longest + "a", std::nullopt},
      {"a b.apk", std::nullopt},
      {".oculto", std::nullopt},
      {" .oculto", std::nullopt},
      {"ação.apk", std::nullopt},
      {"pasta/app.apk", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked_file_name(c.sent), c.used) << "[" << c.sent << "]";
  }
}

TEST(DownloadNames, NumberedAndTemporaryNamesKeepTheExtension) {
  // Only the last dot counts: "pacote.tar.gz" takes its number before ".gz", and ".part" replaces
  // just that ending. "app." has an empty extension, so its number goes before the final dot; a
  // name without a dot gets the number at its end.
  const struct {
    const char* name;
    const char* numbered;
    const char* part;
  } cases[] = {
      {"app.apk", "app-7.apk", "app.part"},
      {"app-1.apk", "app-1-7.apk", "app-1.part"},
      {"pacote.tar.gz", "pacote.tar-7.gz", "pacote.tar.part"},
      {"LEIAME", "LEIAME-7", "LEIAME.part"},
      {"app.", "app-7.", "app.part"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbered_name(c.name, "7"), c.numbered) << c.name;
    EXPECT_EQ(part_path(fs::path("/d") / c.name), fs::path("/d") / c.part) << c.name;
  }
}

// One artifact published on a loopback server, with its digest and real signatures.
class Downloads : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    // 600 KiB of 'x' with a changing letter every 997 bytes: 'a' at 0, 'j' at 997 (997 % 26 = 9),
    // and so on. Comparing the saved file with it would then reveal lost or swapped blocks, which
    // a uniform body could hide.
    body_ = std::string(std::size_t{600} * 1024, 'x');
    for (std::size_t i = 0; i < body_.size(); i += 997) {
      body_[i] = static_cast<char>('a' + i % 26);
    }
    // Digest and signature are taken from a file with the same bytes that the server sends, so
    // both checks pass unless a test alters the request.
    const fs::path original = files_.path() / "artefato.apk";
    ASSERT_TRUE(util::write_file(original, body_).has_value());
    sha256_ = install::verify::sha256_file(original).value();
    signature_ = key_.sign(original);
    // A genuine signature by the same key, but of other content: it is well formed and fails only
    // because it does not match the body.
    ASSERT_TRUE(util::write_file(files_.path() / "outro", "outro").has_value());
    other_signature_ = key_.sign(files_.path() / "outro");
    server_.serve("/app.apk", body_);
    // Chunked framing announces no length, which gives the progress events without a total.
    server_.serve("/chunked.apk", body_, testing_support::HttpServer::Framing::kChunked, std::size_t{100} * 1024);
  }

  // The digest is that of `body_` whatever the path, so another body would fail the check if it
  // arrived whole. Without a signature the key is left out altogether, which differs from sending
  // null.
  Json request(const std::string& file_name, const std::string& path = "/app.apk",
               std::optional<std::string> signature = std::nullopt) const {
    Json object = Json::object();
    object["platform"] = "pelto-sarn";
    object["fileName"] = file_name;
    object["directory"] = folder_.string();
    object["url"] = server_.url(path);
    object["sha256"] = sha256_;
    if (signature) {
      object["signature"] = *signature;
    }
    return object;
  }

  // Calls the blocking function directly because the signature must be checked against the test's
  // own public key. The flag it passes stays false, so this download is never cancelled.
  util::Expected<commands::SavedArtifact, std::string> download_signed(const Json& object) const {
    const auto read = commands::ArtifactRequest::from_command(object);
    EXPECT_TRUE(read.has_value());
    return commands::download_artifact_blocking(home_.app_with_key(key_.public_key()), *read,
                                                std::make_shared<std::atomic<bool>>(false));
  }

  // Goes through the command by name, as a caller would, and so also covers the registration for
  // cancelling.
  util::Expected<Json, std::string> download(const Json& object) const {
    Json args = Json::object();
    args["request"] = object;
    return home_.run("download_artifact", args);
  }

  void put(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(util::write_file(folder_ / name, text).has_value());
  }

  // Loads the settings anew on each call, so it shows what a download has stored.
  std::optional<std::string> last_download_dir() const {
    return install::settings::Settings::load(home_.suite()).last_download_dir;
  }

  CommandHome home_;
  testing_support::TempDir files_;
  // Built from `home_`, which therefore has to stay declared above it: members are initialised in
  // order of declaration.
  fs::path folder_ = home_.home() / "Baixados";
  testing_support::MinisignKey key_;
  testing_support::HttpServer server_;
  std::string body_;
  std::string sha256_;
  std::string signature_;
  std::string other_signature_;
};

TEST_F(Downloads, TakenNamesGetTheNextNumberAndTheUsersFilesStayAsTheyWere) {
  put("app.apk", "do usuário 0");
  put("app-1.apk", "do usuário 1");
  std::vector<std::set<std::string>> seen_while_downloading;
  // Lists the folder at each progress event, while the download is still under way. The lambda
  // refers to the local vector, which outlives the download below.
  home_.sink().on_emit([&](const RecordingSink::Event&) { seen_while_downloading.push_back(names_in(folder_)); });

  const auto answer = download(request("app.apk"));
  ASSERT_THAT(answer, IsOk());
  // "app.apk" and "app-1.apk" are taken, so the first free number is 2.
  const std::string saved = (folder_ / "app-2.apk").string();
  // The exact text also pins the order of the keys; `signed` is false because the request had no
  // signature.
  EXPECT_EQ(util::json::compact(*answer),
            fmt::format(R"({{"path":"{}","fileName":"app-2.apk","signed":false}})", saved));
  EXPECT_EQ(testing_support::read_text(folder_ / "app-2.apk"), body_);
  EXPECT_EQ(testing_support::read_text(folder_ / "app.apk"), "do usuário 0");
  EXPECT_EQ(testing_support::read_text(folder_ / "app-1.apk"), "do usuário 1");
  EXPECT_THAT(names_in(folder_), ElementsAre("app-1.apk", "app-2.apk", "app.apk"));
  ASSERT_FALSE(seen_while_downloading.empty());
  // The temporary name follows the numbered name, not the one requested: "app-2.apk" gives
  // "app-2.part".
  EXPECT_TRUE(seen_while_downloading.front().contains("app-2.part"));
  EXPECT_THAT(home_.log_lines(), ElementsAre("download_artifact pelto-sarn -> " + saved,
                                             "download_artifact pelto-sarn salvo em " + saved));
  EXPECT_EQ(last_download_dir(), folder_.string());
  // The flag is gone once the command has answered, so a later cancel finds nothing to stop.
  EXPECT_FALSE(home_.app().cancel_flags->contains("pelto-sarn"));
}

TEST_F(Downloads, NamesWithoutOrWithTwoDotsAreNumberedBeforeTheLastDot) {
  put("LEIAME", "x");
  put("pacote.tar.gz", "y");
  auto answer = download(request("LEIAME"));
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["fileName"], "LEIAME-1");
  // The blanks are trimmed before the name is looked up in the folder; otherwise the existing file
  // would not be noticed.
  answer = download(request(" pacote.tar.gz "));
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["fileName"], "pacote.tar-1.gz");
}

TEST_F(Downloads, WhenTheNumbersRunOutTheNameCarriesTheTime) {
  put("app.apk", "0");
  // Takes up each number that is tried, 1 to 999, beside the plain name.
  for (int n = 1; n <= 999; ++n) {
    put(fmt::format("app-{}.apk", n), std::to_string(n));
  }
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read before and after, since the second in which the name is chosen is not known
  // exactly.
  const auto before = seconds();
  const auto answer = download(request("app.apk"));
  const auto after = seconds();
  ASSERT_THAT(answer, IsOk());
  const std::string name = (*answer)["fileName"];
  ASSERT_TRUE(name.starts_with("app-") && name.ends_with(".apk")) << name;
  // "app-" and ".apk" are four characters each, so cutting eight leaves just the digits.
  const auto stamp = std::stoll(name.substr(4, name.size() - 8));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(testing_support::read_text(folder_ / name), body_);
  EXPECT_EQ(testing_support::read_text(folder_ / "app-999.apk"), "999");
  // The plain name and 999 numbered ones make 1000 files, and the download adds one.
  EXPECT_EQ(names_in(folder_).size(), 1001U);
}

TEST_F(Downloads, AUsersFileWithTheTemporaryNameIsLeftAlone) {
  put("app.part", "trabalho do usuário");
  std::vector<std::set<std::string>> seen_while_downloading;
  home_.sink().on_emit([&](const RecordingSink::Event&) { seen_while_downloading.push_back(names_in(folder_)); });
  const auto answer = download(request("app.apk"));
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["fileName"], "app.apk");
  EXPECT_EQ(testing_support::read_text(folder_ / "app.part"), "trabalho do usuário");
  ASSERT_FALSE(seen_while_downloading.empty());
  // With "app.part" taken, the counter goes into the temporary name alone; the final name
  // "app.apk" is free and stays as requested.
  EXPECT_TRUE(seen_while_downloading.front().contains("app.1.part"));
  EXPECT_THAT(names_in(folder_), ElementsAre("app.apk", "app.part"));
}

// A file named like a temporary one is downloaded under another temporary name, never under its
// own: the user never sees a part of it there, and the name is free when the download ends.
TEST_F(Downloads, AFileNamedLikeATemporaryOneIsDownloadedUnderAnotherName) {
  std::vector<std::set<std::string>> seen_while_downloading;
  home_.sink().on_emit([&](const RecordingSink::Event&) { seen_while_downloading.push_back(names_in(folder_)); });
  const auto answer = download(request("copia.part"));
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((*answer)["fileName"], "copia.part");
  EXPECT_EQ(testing_support::read_text(folder_ / "copia.part"), body_);
  ASSERT_FALSE(seen_while_downloading.empty());
  // The whole set is compared: a download that wrote under its final name would show "copia.part"
  // here.
  EXPECT_EQ(seen_while_downloading.front(), std::set<std::string>{"copia.1.part"});
  EXPECT_THAT(names_in(folder_), ElementsAre("copia.part"));
}

TEST_F(Downloads, ANameTakenWhileDownloadingIsNotReplaced) {
  // "app.apk" is still free when the download begins and is taken at the first event. The file is
  // placed just once, so later events do not write it again.
  bool placed = false;
  home_.sink().on_emit([&](const RecordingSink::Event&) {
    if (!placed) {
      placed = true;
      put("app.apk", "chegou durante o download");
    }
  });
  const auto answer = download(request("app.apk"));
  ASSERT_THAT(answer, IsOk());
  // A free name found at the start is no guarantee at the end: the final step must notice the
  // newcomer and move on to the next number.
  EXPECT_EQ((*answer)["fileName"], "app-1.apk");
  EXPECT_EQ(testing_support::read_text(folder_ / "app.apk"), "chegou durante o download");
  EXPECT_EQ(testing_support::read_text(folder_ / "app-1.apk"), body_);
  EXPECT_THAT(names_in(folder_), ElementsAre("app-1.apk", "app.apk"));
}

TEST_F(Downloads, ProgressEventsCarryThePlatformTheBytesAndTheAnnouncedSize) {
  ASSERT_TRUE(download(request("a.apk")).has_value());
  // The same bytes without an announced length, so one run fills each of the two lists below.
  ASSERT_TRUE(download(request("b.apk", "/chunked.apk")).has_value());
  std::vector<std::uint64_t> sized;
  std::vector<std::uint64_t> unsized;
  for (const auto& event : home_.sink().events()) {
    ASSERT_EQ(event.name, "download-progress");
    // Three fields in both cases: an unknown size is sent as a null `total`, not left out.
    ASSERT_EQ(event.payload.size(), 3U);
    EXPECT_EQ(event.payload["platform"], "pelto-sarn");
    if (event.payload["total"].is_null()) {
      unsized.push_back(event.payload["downloaded"].get<std::uint64_t>());
    } else {
      EXPECT_EQ(event.payload["total"], body_.size());
      sized.push_back(event.payload["downloaded"].get<std::uint64_t>());
    }
  }
  for (const auto* list : {&sized, &unsized}) {
    ASSERT_FALSE(list->empty());
    // Equal neighbours are allowed, but the count may never go back, and the last event must
    // report the full size.
    EXPECT_TRUE(std::ranges::is_sorted(*list));
    EXPECT_EQ(list->back(), body_.size());
  }
}

TEST_F(Downloads, ASignatureIsVerifiedWhenOneThatIsNotBlankCame) {
  auto saved = download_signed(request("assinado.apk", "/app.apk", signature_));
  ASSERT_THAT(saved, IsOk());
  EXPECT_TRUE(saved->is_signed);
  // A signature of nothing but white space counts as none: the download succeeds and is reported
  // as unsigned.
  saved = download_signed(request("branco.apk", "/app.apk", " \n\t"));
  ASSERT_THAT(saved, IsOk());
  EXPECT_FALSE(saved->is_signed);
  // An explicit null must be read like a missing key.
  Json null_signature = request("nulo.apk");
  null_signature["signature"] = nullptr;
  saved = download_signed(null_signature);
  ASSERT_THAT(saved, IsOk());
  EXPECT_FALSE(saved->is_signed);
}

TEST_F(Downloads, AFailedCheckSavesNothingAndLeavesNoTemporaryFile) {
  const auto before = last_download_dir();
  const auto bad_signature = download_signed(request("app.apk", "/app.apk", other_signature_));
  ASSERT_THAT(bad_signature, FailsWithText(testing::StartsWith("assinatura inválida: ")));

  // Still 64 hex digits, so the request is well formed and fails only when the digests are
  // compared.
  Json wrong_digest = request("app.apk");
  wrong_digest["sha256"] = std::string(64, '0');
  const auto digest = download(wrong_digest);
  EXPECT_EQ(shown(digest),
            fmt::format("!checksum não confere (esperado {}, obtido {})", std::string(64, '0'), sha256_));

  const auto missing = download(request("app.apk", "/nada.apk"));
  ASSERT_THAT(missing, FailsWithText("404"));

  // Three failures at different stages, and none leaves a file behind or changes the remembered
  // folder.
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_EQ(last_download_dir(), before);
  const std::string target = (folder_ / "app.apk").string();
  // Each attempt logs its start and then its failure, with the same error text that the caller
  // gets.
  EXPECT_THAT(home_.log_lines(), ElementsAre("download_artifact pelto-sarn -> " + target,
                                             "download_artifact pelto-sarn FALHOU: " + bad_signature.error(),
                                             "download_artifact pelto-sarn -> " + target,
                                             "download_artifact pelto-sarn FALHOU: " + digest.error(),
                                             "download_artifact pelto-sarn -> " + target,
                                             "download_artifact pelto-sarn FALHOU: " + missing.error()));
}

// Someone who can write into the folder replaces the temporary file with a link to another of
// the user's files while the server holds back its answer: the download never writes through
// the link, whether its checks then pass or fail, and what is saved is the file it wrote.
TEST_F(Downloads, ALinkPutAtTheTemporaryNameIsNeverWrittenThrough) {
  for (const bool digest_matches : {true, false}) {
    SCOPED_TRACE(digest_matches ? "checks pass" : "wrong digest");
    const fs::path victim = files_.path() / "vitima";
    ASSERT_TRUE(util::write_file(victim, "intacto").has_value());
    // Set by the test and read by the handler on a server thread, hence atomic.
    std::atomic<bool> swapped{false};
    server_.route("/atrasado.apk", [&](const httplib::Request&, httplib::Response& response) {
      // Holds the answer back until the link is in place. Checking `stopping` lets the server shut
      // down even if the test ends before the swap.
      while (!swapped && !server_.stopping()) {
        std::this_thread::sleep_for(5ms);
      }
      response.set_content(body_, "application/octet-stream");
    });
    Json object = request("app.apk", "/atrasado.apk");
    if (!digest_matches) {
      object["sha256"] = std::string(64, '0');
    }
    // Runs on its own thread because the download cannot finish until this test has made the swap.
    auto running = std::async(std::launch::async, [&] { return download(object); });
    // The temporary file must exist before the answer arrives, or there would be nothing to
    // replace.
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(folder_ / "app.part"); }));
    // Removing the name does not affect a file that is already open. The download can go on
    // writing to it, whereas opening the path again would lead to the victim.
    fs::remove(folder_ / "app.part");
    fs::create_symlink(victim, folder_ / "app.part");
    swapped = true;
    const auto answer = running.get();
    EXPECT_EQ(testing_support::read_text(victim), "intacto");
    EXPECT_TRUE(fs::is_symlink(folder_ / "app.part")) << "the link is not ours to remove";
    if (digest_matches) {
      ASSERT_THAT(answer, IsOk());
      // Moving whatever stands at the temporary name into place would have saved the link itself.
      EXPECT_FALSE(fs::is_symlink(folder_ / "app.apk"));
      EXPECT_EQ(testing_support::read_text(folder_ / "app.apk"), body_);
      EXPECT_THAT(names_in(folder_), ElementsAre("app.apk", "app.part"));
    } else {
      EXPECT_FALSE(answer.has_value());
      EXPECT_THAT(names_in(folder_), ElementsAre("app.part"));
    }
    // Clears the folder for the second round. Removing a link leaves its target alone, and after
    // the failed round there is no "app.apk", which is no error.
    fs::remove(folder_ / "app.part");
    fs::remove(folder_ / "app.apk");
  }
}

TEST_F(Downloads, CancelInstallStopsASlowDownload) {
  server_.trickle("/lento.apk", std::string(1024, 'z'), 2000, 20ms);
  auto running = std::async(std::launch::async, [&] { return download(request("lento.apk", "/lento.apk")); });
  // The first event proves that the download is registered and receiving; an earlier cancel could
  // find no operation under the name.
  ASSERT_TRUE(home_.sink().wait_for([](const RecordingSink::Event&) { return true; }));

  EXPECT_EQ(shown(home_.run("cancel_install", testing_support::json(R"({"platform":"pelto-sarn"})"))), "null");
  // Checked before `get`, which would otherwise wait for as long as the download runs.
  ASSERT_EQ(running.wait_for(testing_support::patient(testing_support::kPatience)), std::future_status::ready);
  EXPECT_EQ(shown(running.get()), "!cancelado pelo usuário");
  EXPECT_TRUE(fs::is_empty(folder_));
  // Not even a first folder is remembered, because only a saved file counts.
  EXPECT_EQ(last_download_dir(), std::nullopt);
  EXPECT_EQ(home_.log_lines().back(), "download_artifact pelto-sarn FALHOU: cancelado pelo usuário");
  // The cancelled download has taken its flag out of the registry, so the same command now fails.
  EXPECT_EQ(shown(home_.run("cancel_install", testing_support::json(R"({"platform":"pelto-sarn"})"))),
            "!nenhuma instalação de pelto-sarn em andamento");
}

}  // namespace
