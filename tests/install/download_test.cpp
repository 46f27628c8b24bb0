/*
 * Runs downloads against a local HTTP server and checks the saved file, the progress calls and the
 * error text. The Fetch tests drive the plain transfer: pieces, redirects, stalls, cancellation,
 * and removal of the destination on failure. The Downloads tests build on the same fixture and add
 * the digest and signature checks, using a signing key shared by the suite. A Recorder passes its
 * callback and cancel flag into each transfer, so a test can watch the pieces and stop the
 * transfer from inside a call or from another thread.
 */
#include "install/download.h"

#include "install/download_detail.h"

#include "support/http_server.h"
#include "support/matchers.h"
#include "support/minisign.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/fd.h"
#include "util/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using install::InstallError;
using install::download::ArtifactSpec;
using install::download::Progress;
using testing::StartsWith;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::HttpServer;
using testing_support::IsKind;
using testing_support::IsOk;
using namespace std::chrono_literals;

using install::download::detail::Timing;
using testing_support::patient;

// For a transfer that must stall: waits short enough for the tests, the stall limit still ten
// times the wait.
constexpr Timing kStallsSoon{20ms, 600ms};

// For every other transfer: the same wait, and a stall limit that a loaded machine never
// reaches while the server answers.
Timing patient_timing() { return {20ms, patient(testing_support::kPatience)}; }

// The digest helper works on a path, so the bytes go through a scratch file, which is overwritten
// on each call.
std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
  util::write_file(scratch, bytes).value();
  return install::verify::sha256_file(scratch).value();
}

// Records every progress call and owns the cancel flag.
struct Recorder {
  // Bytes received so far and the announced size; the size is empty when the server does not give
  // one.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  // Shared with the Progress objects handed out, so setting it here is seen by a transfer that is
  // already running.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Optional hook that runs after a call has been recorded, still inside the transfer's own
  // callback.
  std::function<void()> on_call;

  // The callback keeps a pointer to this Recorder, which must therefore outlive the transfer.
  Progress progress() {
    return Progress{[this](std::uint64_t done, std::optional<std::uint64_t> total) {
                      calls.emplace_back(done, total);
                      if (on_call) {
                        on_call();
                      }
                    },
                    cancel};
  }
};

// Puts success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual error.
std::string display(const install::Result<void>& result) { return result ? "ok" : result.error().display(); }

// Each test gets its own server, folder and recorder. dest_ is built from dir_, so dir_ has to be
// declared before it.
class Fetch : public testing::Test {
 protected:
  // Makes the folders above the destination but not the file itself, so a file found there later
  // comes from the test or the download.
  void SetUp() override { fs::create_directories(dest_.parent_path()); }

  // The default stall limit is the generous one; tests that need a stall or a fixed limit pass
  // their own.
  install::Result<void> fetch(std::string_view path, const Timing& timing = patient_timing()) {
    return install::download::detail::fetch(server_.url(path), dest_, recorder_.progress(), timing);
  }

  std::string saved() const { return util::read_file(dest_).value(); }

  HttpServer server_;
  testing_support::TempDir dir_;
  fs::path dest_ = dir_.path() / "downloads" / "nested" / "pkg.tar.gz";
  Recorder recorder_;
};

TEST_F(Fetch, SavesABodyWithContentLengthAndReportsEachPiece) {
  // 1 MiB + 3 bytes is not a multiple of the 65536-byte pieces: 16 full ones leave a tail of 3
  // bytes, which must be saved and reported as well.
  const std::string body = testing_support::noise((1 << 20) + 3, 42);
  server_.serve("/pkg", body, HttpServer::Framing::kContentLength, 65536);
  ASSERT_EQ(display(fetch("/pkg")), "ok");
  EXPECT_EQ(saved(), body);

  ASSERT_FALSE(recorder_.calls.empty());
  std::uint64_t before = 0;
  for (const auto& [done, total] : recorder_.calls) {
    EXPECT_GT(done, before);
    // No step may exceed 256 KiB, so a body of 1048579 bytes takes at least five calls. A single
    // report at the end would fail here.
    EXPECT_LE(done - before, 262144u);
    EXPECT_EQ(total, body.size());
    before = done;
  }
  EXPECT_EQ(before, body.size());
}

// With chunked framing the size is unknown until the end, so each call must report an empty total
// while the byte count still adds up to the whole body.
TEST_F(Fetch, SavesAChunkedBodyWithoutATotal) {
  const std::string body = testing_support::noise(300000, 42);
  server_.serve("/pkg", body, HttpServer::Framing::kChunked, 10000);
  ASSERT_EQ(display(fetch("/pkg")), "ok");
  EXPECT_EQ(saved(), body);
  ASSERT_FALSE(recorder_.calls.empty());
  for (const auto& call : recorder_.calls) {
    EXPECT_EQ(call.second, std::nullopt);
  }
  EXPECT_EQ(recorder_.calls.back().first, body.size());
}

// Progress is reported per piece, so a body without bytes makes no call at all, yet the file must
// still be created.
TEST_F(Fetch, AnEmptyBodyGivesAnEmptyFile) {
  server_.serve("/empty", "");
  ASSERT_EQ(display(fetch("/empty")), "ok");
  EXPECT_EQ(saved(), "");
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(Fetch, FollowsRedirects) {
  server_.redirect("/latest", "/v2/pkg.tar.gz");
  server_.serve("/v2/pkg.tar.gz", "version two");
  ASSERT_EQ(display(fetch("/latest")), "ok");
  EXPECT_EQ(saved(), "version two");
}

TEST_F(Fetch, FailuresRemoveTheDestination) {
  server_.answer("/missing", 404, "no such release");
  server_.answer("/broken", 500);
  // The redirect leaves HTTP for a local file. The client has to refuse it, which shows up as a
  // network failure and not as a saved file.
  server_.redirect("/to-file", "file:///etc/hostname");
  server_.stall("/silent");
  server_.stall_after("/stuck", "first bytes", 5000);
  // 1000 of 5000 announced bytes are sent, hence the "4000 bytes remaining" expected below; the
  // next route sends none and leaves 5000.
  server_.close_early("/cut", testing_support::noise(1000, 42), 5000);
  server_.close_early("/cut-before-body", "", 5000);
  struct Case {
    std::string path;
    // Selects the short stall limit. The other cases use the patient one, so that a slow machine
    // cannot turn their error into a stall.
    bool stalls;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"/missing", false, "passo extract falhou: download respondeu 404 Not Found"},
      {"/broken", false, "passo extract falhou: download respondeu 500 Internal Server Error"},
      {"/to-file", false, "passo extract falhou: falha de rede: "},
      {"/silent", true, "passo extract falhou: download parado: a rede não responde"},
      {"/stuck", true, "passo extract falhou: download parado: a rede não responde"},
      {"/cut", false, "erro de arquivo: transfer closed with 4000 bytes remaining to read"},
      {"/cut-before-body", false, "erro de arquivo: transfer closed with 5000 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    // Puts an old file in place before each case, so its absence afterwards proves a removal and
    // not merely that nothing was written.
    util::write_file(dest_, "an older download").value();
    const auto result = fetch(c.path, c.stalls ? kStallsSoon : patient_timing());
    EXPECT_THAT(display(result), StartsWith(c.expected_prefix)) << c.path;
    EXPECT_FALSE(fs::exists(dest_)) << c.path;
  }
  // The loop compares only beginnings. This exact match shows that nothing follows the status,
  // such as the "no such release" body of the answer.
  EXPECT_EQ(display(fetch("/missing")), "passo extract falhou: download respondeu 404 Not Found");
}

TEST_F(Fetch, NetworkFailuresCarryTheClientText) {
  const auto result =
      install::download::detail::fetch("http://127.0.0.1:1/pkg", dest_, recorder_.progress(), patient_timing());
  ASSERT_THAT(result, FailsWith(IsKind<InstallError::Step>()));
  EXPECT_EQ(result.error().as<InstallError::Step>().step, "extract");
  EXPECT_THAT(result, FailsWithText(StartsWith("passo extract falhou: falha de rede: ")));
  EXPECT_THAT(result, FailsWithText("127.0.0.1"));

  // Other schemes and malformed addresses end in the same kind of error as a failed connection, so
  // callers have one case to handle.
  for (const char* url : {"ftp://127.0.0.1/pkg", "file:///etc/hostname", "not a url"}) {
    EXPECT_THAT(display(install::download::detail::fetch(url, dest_, recorder_.progress(), patient_timing())),
                StartsWith("passo extract falhou: falha de rede: "))
        << url;
  }
}

// The older file at the destination is removed here too, although the transfer delivered nothing.
TEST_F(Fetch, ACancelFlagAlreadySetStopsBeforeAnyPiece) {
  server_.serve("/pkg", "bytes");
  util::write_file(dest_, "whatever stood here").value();
  recorder_.cancel->store(true);
  EXPECT_EQ(display(fetch("/pkg")), "cancelado pelo usuário");
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(Fetch, CancelAfterAPieceStopsAtThatPiece) {
  // The whole body would take about 2.5 seconds (50 pieces, 50 ms apart), which leaves plenty of
  // transfer still to come when the flag is set.
  server_.trickle("/slow", std::string(1000, 'x'), 50, 50ms);
  // Sets the flag from within the first progress call, so the transfer must notice it before it
  // reports a second piece; the count below is exactly one for that reason.
  recorder_.on_call = [&] { recorder_.cancel->store(true); };
  EXPECT_EQ(display(fetch("/slow", {20ms, 60s})), "cancelado pelo usuário");
  EXPECT_EQ(recorder_.calls.size(), 1u);
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(Fetch, CancelDuringASilentWaitStopsTheTransfer) {
  server_.stall("/silent");
  std::thread canceller([&] {
    // Waits until the request has reached the server. Setting the flag earlier could end the
    // transfer before it starts, which is a different case with its own test.
    server_.wait_for_hits("/silent", 1, testing_support::kPatience);
    recorder_.cancel->store(true);
  });
  // The stall limit is the program's own: only the cancel flag can end this transfer.
  EXPECT_EQ(display(fetch("/silent", {20ms, 60s})), "cancelado pelo usuário");
  // The thread uses this test's locals by reference, and destroying a joinable std::thread ends
  // the program, so it has to be joined here.
  canceller.join();
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(Fetch, PiecesKeepASlowTransferAlive) {
  // Pieces 100 ms apart never reach a 600 ms stall, though the whole body takes longer.
  server_.trickle("/slow", "piece", 8, patient(100ms));
  // The limit applies to the silence since the last piece and not to the whole transfer: eight
  // pieces at 100 ms intervals add up to more than 600 ms, but no single gap comes near it.
  ASSERT_EQ(display(fetch("/slow", {20ms, patient(600ms)})), "ok");
  EXPECT_EQ(saved(), "piecepiecepiecepiecepiecepiecepiecepiece");
  EXPECT_EQ(recorder_.calls.size(), 8u);
}

TEST_F(Fetch, FileSystemFailuresAreFileErrors) {
  server_.serve("/pkg", "bytes");
  // The destination is a folder: it cannot be created as a file and stays as it was.
  fs::create_directories(dest_ / "inside");
  EXPECT_THAT(display(fetch("/pkg")), StartsWith("erro de arquivo: "));
  // Removing the destination after a failure must not extend to a folder that was already there.
  EXPECT_TRUE(fs::is_directory(dest_ / "inside"));

  // The parent is a file: nothing is requested at all.
  util::write_file(dir_.path() / "plain", "").value();
  const auto result = install::download::detail::fetch(server_.url("/pkg"), dir_.path() / "plain" / "pkg",
                                                       recorder_.progress(), patient_timing());
  EXPECT_THAT(display(result), StartsWith("erro de arquivo: "));
  // The count covers both attempts: the first one reached the server, the second added nothing.
  EXPECT_EQ(server_.hits("/pkg"), 1);
}

// Adds signed artifacts to the Fetch fixture. The key is created once for the suite and freed
// after its last test, while the server and the folders are still new for each test.
class Downloads : public Fetch {
 protected:
  static void SetUpTestSuite() { key_ = new testing_support::MinisignKey(); }
  static void TearDownTestSuite() { delete key_; }

  // Serves `body` at /pkg and returns its artifact, signed with `signature` and checked against
  // the suite's key.
  ArtifactSpec publish(const std::string& body, std::optional<std::string> signature) {
    server_.serve("/pkg", body);
    // The digest is taken from the real body, so it matches unless a test replaces it; only the
    // signature is up to the caller.
    return ArtifactSpec{server_.url("/pkg"), sha256_of(body, dir_.path() / "scratch"), std::move(signature),
                        key_->public_key()};
  }

  // Signing works on a file, so the body is written out first. Two calls in one test reuse the
  // same path, which is fine because the signature is returned as a string.
  std::string signature_of(const std::string& body) {
    util::write_file(dir_.path() / "to-sign", body).value();
    return key_->sign(dir_.path() / "to-sign", "pelto-sarn 1.4.2");
  }

  static testing_support::MinisignKey* key_;
};

testing_support::MinisignKey* Downloads::key_ = nullptr;

// A signature made only of white space counts as missing: the download succeeds but reports true,
// for unsigned.
TEST_F(Downloads, CheckedReportsWhetherTheArtifactWentUnsigned) {
  const std::string body = testing_support::noise(5000, 42);
  struct Case {
    const char* what;
    std::optional<std::string> signature;
    bool unsigned_result;
  };
  const Case cases[] = {
      {"no signature", std::nullopt, true},
      {"blank signature", std::string(" \n\t "), true},
      {"verified signature", signature_of(body), false},
  };
  for (const auto& c : cases) {
    // The caller owns this descriptor, and the download only borrows it through get(). O_TRUNC
    // empties what the previous case left.
    const util::UniqueFd file(::open(dest_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const auto result =
        install::download::download_checked(publish(body, c.signature), file.get(), recorder_.progress());
    ASSERT_THAT(result, IsOk()) << c.what;
    EXPECT_EQ(*result, c.unsigned_result) << c.what;
    EXPECT_EQ(saved(), body) << c.what;
  }
}

TEST_F(Downloads, VerifiedReturnsTheDestinationOfASignedArtifact) {
  const std::string body = testing_support::noise(5000, 42);
  const auto result =
      install::download::download_verified(publish(body, signature_of(body)), dest_, recorder_.progress());
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(*result, dest_);
  EXPECT_EQ(saved(), body);
}

// A file made by a download to a path is removed again when a check fails; a download into a
// file its caller made leaves the file to the caller.
TEST_F(Downloads, FailedChecksRemoveTheFileMadeByTheDownload) {
  const std::string body = testing_support::noise(5000, 42);
  const std::string good = signature_of(body);
  // Signs the same bytes in the legacy format, so the refusals below come from the kind of
  // signature and not from different content.
  const std::string legacy = [&] {
    util::write_file(dir_.path() / "to-sign", body).value();
    return key_->sign_legacy(dir_.path() / "to-sign");
  }();
  struct Case {
    const char* what;
    bool verified;  // download_verified, else download_checked
    std::optional<std::string> signature;
    bool wrong_digest;
    std::string expected_prefix;
  };
  const std::string unsigned_text =
      "assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem";
  // The two entry points differ on a missing signature: download_verified refuses it, while
  // download_checked lets it pass. Garbage and legacy signatures carry separate messages, one for
  // a signature that cannot be read and one for a signature that does not match.
  const Case cases[] = {
      {"checked, wrong digest", false, good, true, "checksum não confere (esperado "},
      {"checked, legacy signature", false, legacy, false, "assinatura inválida: assinatura não confere: "},
      {"checked, garbage signature", false, std::string("garbage"), false,
       "assinatura inválida: assinatura ilegível: "},
      {"verified, no signature", true, std::nullopt, false, unsigned_text},
      {"verified, blank signature", true, std::string("   "), false, unsigned_text},
      // The digest is proved before the missing signature is refused.
      {"verified, no signature and wrong digest", true, std::nullopt, true, "checksum não confere (esperado "},
      {"verified, legacy signature", true, legacy, false, "assinatura inválida: assinatura não confere: "},
  };
  for (const auto& c : cases) {
    ArtifactSpec artifact = publish(body, c.signature);
    if (c.wrong_digest) {
      // Has the 64 characters of a real digest, so the failure comes from the comparison and not
      // from the length.
      artifact.sha256 = std::string(64, '0');
    }
    std::string message;
    if (c.verified) {
      const auto result = install::download::download_verified(artifact, dest_, recorder_.progress());
      message = result ? "ok" : result.error().display();
    } else {
      const util::UniqueFd file(::open(dest_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      const auto result = install::download::download_checked(artifact, file.get(), recorder_.progress());
      message = result ? "ok" : result.error().display();
    }
    EXPECT_THAT(message, StartsWith(c.expected_prefix)) << c.what;
    // download_verified creates the file itself and must remove it; download_checked was given an
    // open file and must leave it in place.
    EXPECT_EQ(fs::exists(dest_), !c.verified) << c.what;
    // Clears what a checked case leaves behind, so the next verified case starts with no file at
    // its path.
    fs::remove(dest_);
  }
}

// A download to a path never writes through a symbolic link put there.
TEST_F(Downloads, ALinkAtTheDestinationIsNotFollowed) {
  const fs::path victim = dir_.path() / "vitima";
  ASSERT_TRUE(util::write_file(victim, "intacto").has_value());
  fs::create_symlink(victim, dest_);
  server_.serve("/pkg", "conteúdo");
  const auto result = install::download::detail::fetch(server_.url("/pkg"), dest_, recorder_.progress(),
                                                       install::download::detail::Timing{});
  // An error alone would not be enough, since the target could have been emptied before the
  // failure; the content check below rules that out.
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(testing_support::read_text(victim), "intacto");
}

// The 404 must come through exactly as the transfer reported it. The digest does not match and the
// signature is missing, but neither may replace the error, because there is no body to check.
TEST_F(Downloads, TransferErrorsPassUnchanged) {
  server_.answer("/gone", 404);
  const ArtifactSpec artifact{server_.url("/gone"), std::string(64, '0'), std::nullopt, key_->public_key()};
  const auto result = install::download::download_verified(artifact, dest_, recorder_.progress());
  EXPECT_THAT(result, FailsWith(InstallError::step("extract", "download respondeu 404 Not Found")));
}

}  // namespace
