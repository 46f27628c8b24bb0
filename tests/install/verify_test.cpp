/*
 * Tests how install::verify writes hex, hashes a file, compares a digest and checks a minisign
 * signature, using small files in a temporary folder. The digest tests compare with published
 * SHA-256 values and with the sha256sum tool. The signature tests sign a file with a throwaway
 * key, then spoil one input: the file, the signature text or the public key. Two key pairs are
 * made once and shared by the signature tests, while each test gets its own folder. Failures are
 * told apart by error kind and by Portuguese text, so rewording a message breaks these tests.
 */
#include "install/verify.h"

#include "install/process.h"
#include "support/matchers.h"
#include "support/minisign.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using install::InstallError;
using testing::Eq;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsKind;

// The SHA-256 digests of zero bytes and of the three bytes "abc", in lowercase as sha256_file
// returns them.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Hex, TwoLowercaseDigitsPerByte) {
  // The explicit length 4 keeps the leading zero byte; built from the literal alone, the string
  // would end there and be empty. The bytes 0x00 and 0x0f also show that small values keep their
  // leading zero digit.
  EXPECT_EQ(install::verify::hex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(install::verify::hex(""), "");
}

TEST(Sha256File, StreamsTheFileThroughSha256) {
  testing_support::TempDir dir;
  util::write_file(dir.path() / "empty", "").value();
  util::write_file(dir.path() / "abc", "abc").value();
  EXPECT_EQ(install::verify::sha256_file(dir.path() / "empty").value(), kEmptySha);
  EXPECT_EQ(install::verify::sha256_file(dir.path() / "abc").value(), kAbcSha);

  // Longer than one read, so the chunks must be chained in order.
  std::string big;
  // 7 and 256 share no factor, so the low byte of i * 7 runs through all 256 values before it
  // repeats (i = 36 gives 252, i = 37 gives 3). The file therefore holds zero bytes and line
  // feeds, which must be hashed like the rest.
  for (int i = 0; i < 200000; ++i) {
    big += static_cast<char>(i * 7);
  }
  util::write_file(dir.path() / "big", big).value();
  // An independent tool supplies the expected digest. sha256sum prints 64 hex digits followed by
  // the file name, hence the first 64 characters below.
  const auto reference = install::process::run_with_options("sha256sum", {(dir.path() / "big").string()}, {},
                                                            testing_support::patient_ms());
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(install::verify::sha256_file(dir.path() / "big").value(), reference->stdout_text.substr(0, 64));

  const auto missing = install::verify::sha256_file(dir.path() / "missing");
  EXPECT_THAT(missing, FailsWith(IsKind<InstallError::Io>()));
}

TEST(CheckSha256, ComparesWholeDigestsIgnoringLetterCase) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "abc";
  util::write_file(file, "abc").value();
  struct Case {
    std::string expected;
    bool passes;
  };
  // Letter case is the one difference allowed. A trailing blank or line feed is not trimmed, and
  // 63 correct digits do not pass as a prefix of the 64.
  const Case cases[] = {
      {kAbcSha, true},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
      {std::string(kAbcSha) + " ", false},
      {std::string(kAbcSha) + "\n", false},
      {std::string(kAbcSha).substr(0, 63), false},
      {kEmptySha, false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto result = install::verify::check_sha256(file, c.expected);
    EXPECT_EQ(result.has_value(), c.passes) << '"' << c.expected << '"';
    // The error carries the expected text exactly as the caller gave it and the computed digest in
    // lowercase. The second condition skips this when the call wrongly succeeded, which the line
    // above has already reported.
    if (!c.passes && !result.has_value()) {
      EXPECT_THAT(result, FailsWith(InstallError::Checksum{c.expected, kAbcSha}));
    }
  }
  EXPECT_THAT(install::verify::check_sha256(file, "ab"),
              FailsWithText(Eq(std::string("checksum não confere (esperado ab, obtido ") + kAbcSha + ")")));
  // The right digest is given here, so the missing file is the sole cause, and it must show as Io
  // and not as a checksum mismatch.
  EXPECT_THAT(install::verify::check_sha256(dir.path() / "missing", kAbcSha), FailsWith(IsKind<InstallError::Io>()));
}

class CheckSignature : public testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share two key pairs instead of
  // making new ones each time. The tests only sign with them and read the public key.
  static void SetUpTestSuite() {
    key_ = new testing_support::MinisignKey();
    other_key_ = new testing_support::MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // The name is fixed, so a second call in the same test would overwrite the first artifact.
  fs::path artifact(std::string_view content) {
    const fs::path file = dir_.path() / "artifact.tar.gz";
    util::write_file(file, content).value();
    return file;
  }

  // Gives a plain text for both outcomes, so a failed comparison prints the error message and not
  // just "false".
  static std::string message_of(const install::Result<void>& result) {
    return result.has_value() ? "ok" : result.error().display();
  }

  static testing_support::MinisignKey* key_;
  static testing_support::MinisignKey* other_key_;
  testing_support::TempDir dir_;
};

// Static members need a definition outside the class; they stay null until SetUpTestSuite runs.
testing_support::MinisignKey* CheckSignature::key_ = nullptr;
testing_support::MinisignKey* CheckSignature::other_key_ = nullptr;

// Replaces the line `index` (0-based) of a signature file.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For "a\nb\n" the loop takes "a" from 0, "b" from 2, then stops at start = 4, so the final line
  // feed adds no empty line. Without a final line feed, find gives npos and substr cuts the huge
  // length down to what is left.
  while (start < signature.size()) {
    const auto end = signature.find('\n', start);
    lines.push_back(signature.substr(start, end - start));
    start = end == std::string::npos ? signature.size() : end + 1;
  }
  // at() throws when the signature has fewer lines than the test assumes, instead of writing out
  // of bounds.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) {
    out += l + "\n";
  }
  return out;
}

TEST_F(CheckSignature, AcceptsAPrehashedSignatureOfTheKey) {
  const fs::path file = artifact("release bytes");
  const std::string signature = key_->sign(file, "pelto-sarn 1.4.2");
  EXPECT_EQ(message_of(install::verify::check_signature(file, signature, key_->public_key())), "ok");
  // Blanks around the signature and the key are not part of them.
  EXPECT_EQ(
      message_of(install::verify::check_signature(file, "\n  " + signature + "\n\n", "  " + key_->public_key() + "\n")),
      "ok");
  // Carriage returns, as a signature fetched from a Windows-made page would have.
  std::string crlf;
  for (char c : signature) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  EXPECT_EQ(message_of(install::verify::check_signature(file, crlf, key_->public_key())), "ok");
}

TEST_F(CheckSignature, RefusesEverythingElse) {
  const fs::path file = artifact("release bytes");
  const std::string good = key_->sign(file, "pelto-sarn 1.4.2");
  const std::string legacy = key_->sign_legacy(file);
  const std::string foreign = other_key_->sign(file);

  struct Case {
    const char* what;
    std::string content;
    std::string signature;
    std::string public_key;
    std::string expected_prefix;
  };
  // Two groups of failure: a signature that was read but does not match, and one that could not be
  // read at all. A bad public key has a prefix of its own.
  const std::string mismatch = "assinatura inválida: assinatura não confere: ";
  const std::string unreadable = "assinatura inválida: assinatura ilegível: ";
  // The with_line indexes follow the minisign layout: 0 untrusted comment, 1 signature, 2 trusted
  // comment, 3 global signature. The short signature line is valid base64, but its 16 characters
  // give only 10 bytes, so it fails on length and not on decoding.
  const Case cases[] = {
      {"tampered file", "release bytes!", good, key_->public_key(), mismatch},
      {"tampered trusted comment", "release bytes", with_line(good, 2, "trusted comment: pelto-sarn 9.9.9"),
       key_->public_key(), mismatch},
      {"legacy form", "release bytes", legacy, key_->public_key(), mismatch},
      {"signed with another key", "release bytes", foreign, key_->public_key(), mismatch},
      {"checked with another key", "release bytes", good, other_key_->public_key(), mismatch},
      {"garbage", "release bytes", "not a signature", key_->public_key(), unreadable},
      {"empty", "release bytes", "   ", key_->public_key(), unreadable},
      {"trusted lines missing", "release bytes", good.substr(0, good.find("trusted comment:")), key_->public_key(),
       unreadable},
      {"signature line not base64", "release bytes", with_line(good, 1, "RW***"), key_->public_key(), unreadable},
      {"short signature line", "release bytes", with_line(good, 1, "RWRfskQVqihgNQ=="), key_->public_key(), unreadable},
      {"no untrusted comment", "release bytes", with_line(good, 0, "comment: x"), key_->public_key(), unreadable},
      {"no trusted comment prefix", "release bytes", with_line(good, 2, "pelto-sarn 1.4.2"), key_->public_key(),
       unreadable},
      {"global signature not base64", "release bytes", with_line(good, 3, "!!"), key_->public_key(), unreadable},
      {"public key garbage", "release bytes", good, "RWQ", "assinatura inválida: chave pública inválida: "},
      {"public key empty", "release bytes", good, "", "assinatura inválida: chave pública inválida: "},
  };
  for (const auto& c : cases) {
    // Written anew for each case, since the first one leaves tampered bytes behind. The signatures
    // were made earlier, over "release bytes".
    util::write_file(file, c.content).value();
    const auto result = install::verify::check_signature(file, c.signature, c.public_key);
    EXPECT_THAT(result, FailsWith(IsKind<InstallError::Signature>())) << c.what;
    EXPECT_THAT(result, FailsWithText(StartsWith(c.expected_prefix))) << c.what;
  }
}

// The four causes share the mismatch prefix, so the test looks for the part of the text that names
// each one.
TEST_F(CheckSignature, NamesWhyASignatureDoesNotMatch) {
  const fs::path file = artifact("release bytes");
  const std::string good = key_->sign(file);
  EXPECT_THAT(message_of(install::verify::check_signature(file, key_->sign_legacy(file), key_->public_key())),
              HasSubstr("formato antigo"));
  EXPECT_THAT(message_of(install::verify::check_signature(file, other_key_->sign(file), key_->public_key())),
              HasSubstr("outra chave"));
  EXPECT_THAT(message_of(install::verify::check_signature(file, with_line(good, 2, "trusted comment: forged"),
                                                          key_->public_key())),
              HasSubstr("comentário confiável"));
  // Changed last, because the checks above need the signed bytes still in place to fail for their
  // own reason.
  util::write_file(file, "other bytes").value();
  EXPECT_THAT(message_of(install::verify::check_signature(file, good, key_->public_key())), HasSubstr("conteúdo"));
}

TEST_F(CheckSignature, UnreadableFileIsAFileError) {
  const fs::path file = artifact("release bytes");
  const std::string good = key_->sign(file);
  const auto result = install::verify::check_signature(dir_.path() / "missing", good, key_->public_key());
  EXPECT_THAT(result, FailsWith(IsKind<InstallError::Io>()));
}

TEST_F(CheckSignature, TheBuiltInKeyIsAValidKeyThatSignsNothingHere) {
  const fs::path file = artifact("release bytes");
  // The text must blame another key. If the built-in key could not be parsed, the error would
  // speak of an invalid public key instead, so this also proves that it is well formed.
  const auto result = install::verify::check_signature(file, key_->sign(file), install::verify::artifact_public_key());
  EXPECT_THAT(result, FailsWithText("assinatura não confere: feita com outra chave"));
}

}  // namespace
