/*
 * Checks how a .env file is read, extended and trimmed, using real files in a temporary folder. A
 * test puts raw bytes at the fixture's path, calls the functions under test and compares the bytes
 * on disk, so white space, line ends and order count. Readers answer with an empty result for a
 * file they cannot use, whereas writers report an error and must leave the old bytes in place.
 * After a successful write the mode and the absence of a temporary are checked as well.
 */
#include "install/env_file.h"

#include "support/matchers.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using install::env_file::has_key;
using install::env_file::read_env;
using install::env_file::remove_keys;
using install::env_file::upsert_env;
using testing::Eq;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsKind;
using Env = std::map<std::string, std::string>;

using testing_support::mode_of;

class EnvFile : public ::testing::Test {
 protected:
  void write(std::string_view bytes, mode_t mode = 0644) const {
    fs::create_directories(path.parent_path());
    fs::remove(path);  // so the new file takes `mode`
    util::write_file(path, bytes, mode).value();
  }
  std::string read() const { return util::read_file(path).value(); }

  // After every successful write: the file has mode 0600 and no temporary is left beside it.
  void expect_written_safely() const {
    EXPECT_EQ(mode_of(path), 0600);
    // Adds to a copy of the path without a separator, which gives .env.tmp in the same folder;
    // operator/ would look for something below .env.
    EXPECT_FALSE(fs::exists(fs::path(path) += ".tmp"));
  }

  testing_support::TempDir dir;
  // Declared after dir because its initialiser uses dir. The two folders are not created here, so
  // a test that does not call write starts without the file and without its folder.
  fs::path path = dir.path() / "apps" / "pelto-sarn" / ".env";
};

TEST_F(EnvFile, ReadsAssignmentLinesOnly) {
  struct Case {
    const char* what;
    std::string content;
    Env expected;
  };
  // A key is what stands before the first =, trimmed, so K=a=b gives K with a=b, and export A=1
  // gives the key "export A". One byte outside UTF-8 empties the whole result, including the good
  // line A=1 before it.
  const Case cases[] = {
      {"white space around key and value", "  KEY  = a b  \n", {{"KEY", "a b"}}},
      {"quotes are part of the value", "Q=\"x y\"\n", {{"Q", "\"x y\""}}},
      {"indented comment", "  # A=1\n#B=2\n", {}},
      {"line without =", "JUST_TEXT\n\n   \n", {}},
      {"further = belong to the value", "K=a=b\n", {{"K", "a=b"}}},
      {"empty key", "=x\n", {{"", "x"}}},
      {"empty value", "K=\n", {{"K", ""}}},
      {"last assignment wins", "A=1\nB=0\nA=2\n", {{"A", "2"}, {"B", "0"}}},
      {"carriage returns are not part of the line", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"no final line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"no keyword before the key", "export A=1\n", {{"export A", "1"}}},
      {"case and non-ASCII keys are distinct",
       "b=1\nB=2\n\xc3\xa1=3\na=4\n",
       {{"B", "2"}, {"a", "4"}, {"b", "1"}, {"\xc3\xa1", "3"}}},
      {"not UTF-8 reads as empty", "A=1\nB=\xff\n", {}},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(read_env(path), c.expected) << c.what;
  }
}

TEST_F(EnvFile, MissingOrUnreadableFileReadsAsEmpty) {
  EXPECT_EQ(read_env(path), Env{});
  EXPECT_FALSE(has_key(path, "A"));
  fs::create_directories(path);
  EXPECT_EQ(read_env(path), Env{});
  EXPECT_FALSE(has_key(path, "A"));
}

TEST_F(EnvFile, HasKeyMatchesAssignmentKeysExactly) {
  write("# HIDDEN=1\nEMPTY=\n  SPACED = v\nLower=1\nNOEQUALS\n");
  struct Case {
    const char* key;
    bool expected;
  };
  const Case cases[] = {
      {"EMPTY", true},   {"SPACED", true},    {"Lower", true},    {"LOWER", false},
      {"HIDDEN", false}, {"NOEQUALS", false}, {"MISSING", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_key(path, c.key), c.expected) << c.key;
  }
  write("EMPTY=\n\xff\n");
  EXPECT_FALSE(has_key(path, "EMPTY"));
}

TEST_F(EnvFile, UpsertCreatesAMissingFileAndItsFolderWithKeysInOrder) {
  // The pairs are given as B, A and written as A, B, so the order in the file comes from sorting
  // the keys and not from the call.
  ASSERT_TRUE(upsert_env(path, {{"B", "2"}, {"A", "1"}}).has_value());
  EXPECT_EQ(read(), "A=1\nB=2\n");
  expect_written_safely();
}

TEST_F(EnvFile, UpsertReplacesTheFirstAssignmentAndDropsLaterOnes) {
  write("# config\nA=1\n\nA=2\nB=3\n  A = 4\n");
  ASSERT_TRUE(upsert_env(path, {{"A", "9"}}).has_value());
  EXPECT_EQ(read(), "# config\nA=9\n\nB=3\n");
  EXPECT_EQ(read_env(path).at("A"), "9");
  expect_written_safely();
}

TEST_F(EnvFile, UpsertKeepsOtherLinesAndAppendsNewKeysSorted) {
  // The indented comment contains A=0 but is no assignment, so A counts as new and goes to the end
  // together with C, while M is replaced where it stands.
  write("# top\n  # indented A=0\nZ=26\nplain text\n\nM=old value\n");
  ASSERT_TRUE(upsert_env(path, {{"M", "new=value"}, {"C", "\"quoted\""}, {"A", ""}}).has_value());
  EXPECT_EQ(read(), "# top\n  # indented A=0\nZ=26\nplain text\n\nM=new=value\nA=\nC=\"quoted\"\n");
  expect_written_safely();
}

TEST_F(EnvFile, WritersRewriteCarriageReturnFilesWithPlainLineFeeds) {
  // C=3 has no line end. It must get one before D=4 is appended, or the two would join into one
  // value.
  const std::string crlf = "# c\r\nA=1\r\n\r\nB=2\r\nC=3";
  write(crlf);
  ASSERT_TRUE(upsert_env(path, {{"B", "5"}, {"D", "4"}}).has_value());
  EXPECT_EQ(read(), "# c\nA=1\n\nB=5\nC=3\nD=4\n");
  expect_written_safely();

  write(crlf);
  ASSERT_TRUE(remove_keys(path, {"A"}).has_value());
  EXPECT_EQ(read(), "# c\n\nB=2\nC=3\n");
  expect_written_safely();
}

TEST_F(EnvFile, RemoveKeysDropsEveryAssignmentOfTheListedKeys) {
  // A is also the start of AA and stands in a comment; neither of those lines may go. NOT_THERE
  // matches no line and is no error, and the last line gains the line feed it lacked.
  write("A=1\n# A=commented\nB=2\n  A = 3\nC=4\nB=5\nAA=6");
  ASSERT_TRUE(remove_keys(path, {"A", "B", "NOT_THERE"}).has_value());
  EXPECT_EQ(read(), "# A=commented\nC=4\nAA=6\n");
  expect_written_safely();
}

TEST_F(EnvFile, RemoveKeysLeavesAMissingFileMissingAndRewritesAnEmptyOne) {
  ASSERT_TRUE(remove_keys(path, {"A"}).has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.parent_path()));

  // Zero bytes become a single line feed, because the rewritten text ends with one even when it
  // has no lines.
  write("");
  ASSERT_TRUE(remove_keys(path, {"A"}).has_value());
  EXPECT_EQ(read(), "\n");
  expect_written_safely();
}

TEST_F(EnvFile, EveryWriteLeavesMode0600EvenUnderAnOpenUmask) {
  // The umask belongs to the whole process. The destructor puts it back even when an ASSERT
  // returns early, so later tests do not run with it open.
  struct OpenUmask {
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
  } open_umask;

  ASSERT_TRUE(upsert_env(path, {{"A", "1"}}).has_value());
  expect_written_safely();

  write("A=1\n", 0666);
  ASSERT_EQ(mode_of(path), 0666);
  ASSERT_TRUE(upsert_env(path, {{"A", "2"}}).has_value());
  expect_written_safely();

  write("A=1\nB=2\n", 0666);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(remove_keys(path, {"A"}).has_value());
  expect_written_safely();
}

TEST_F(EnvFile, RefusesValuesAndKeysThatWouldAddLinesAndWritesNothing) {
  struct Case {
    const char* what;
    std::string key;
    std::string value;
    // Exact text, or empty where only the error kind is checked.
    std::string message;
  };
  // The NUL case gives the length 3 because a string built from the literal alone would end after
  // x. The oversized value has 204800 bytes against the limit of 32768.
  const Case cases[] = {
      {"line feed in value", "A", "x\nINJECTED=1",
       "erro de arquivo: valor de A recusado: não pode ter quebra de linha, caractere nulo nem espaços nas "
       "pontas, e tem de estar em UTF-8"},
      {"carriage return in value", "A", "x\rINJECTED=1", ""},
      {"NUL in value", "A", std::string("x\0y", 3), ""},
      {"value not UTF-8", "A", "\xff", ""},
      // Readers trim the value: it would not read back as written.
      {"space before value", "A", " x", ""},
      {"tab after value", "A", "x\t", ""},
      // The app could not be started with it.
      {"value over 32 KiB", "A", std::string(200 * 1024, 'v'),
       "erro de arquivo: valor de A recusado: tem mais de 32 KiB"},
      {"line feed in key", "A\nB", "1",
       "erro de arquivo: chave de ambiente recusada: \"A\\nB\" (não pode ter \"=\", "
       "quebra de linha, caractere nulo, \"#\" no início nem espaços nas pontas, e "
       "tem de estar em UTF-8)"},
      {"= in key", "A=B", "1", ""},
      {"comment key", "#A", "1", ""},
      {"spaces around key", " A", "1", ""},
  };
  const std::string before = "# keep\nA=1\nSECRET=s3cr3t\n";
  for (const auto& c : cases) {
    // A missing file stays missing, folder included.
    fs::remove_all(dir.path() / "apps");
    // A good pair goes along with the bad one and must not be written either: the refusal covers
    // the whole call, not just the pair at fault.
    auto refused = upsert_env(path, {{"OK", "fine"}, {c.key, c.value}});
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_FALSE(fs::exists(path.parent_path())) << c.what;

    write(before);
    refused = upsert_env(path, {{"OK", "fine"}, {c.key, c.value}});
    ASSERT_THAT(refused, FailsWith(IsKind<install::InstallError::Io>())) << c.what;
    EXPECT_EQ(refused.error().display().find(c.value), std::string::npos) << "the value must not be shown";
    if (!c.message.empty()) {
      EXPECT_THAT(refused, FailsWithText(Eq(c.message))) << c.what;
    }
    EXPECT_EQ(read(), before) << c.what;
  }
}

TEST_F(EnvFile, WritesNoFileLargerThanTheReadersTake) {
  const std::string before = "SECRET=s3cr3t\n";
  write(before);
  // The longest value is taken and reads back whole.
  const std::string longest(32 * 1024, 'v');
  ASSERT_TRUE(upsert_env(path, {{"LONG", longest}}).has_value());
  EXPECT_EQ(read_env(path), (Env{{"LONG", longest}, {"SECRET", "s3cr3t"}}));

  write(before);
  Env many;
  // Each value alone is at the allowed maximum, so only the size of the whole file can be the
  // reason for a refusal: 40 times 32768 bytes is 1310720, and keys and line ends come on top.
  for (int i = 0; i < 40; ++i) {
    many[fmt::format("K{:02}", i)] = longest;
  }
  EXPECT_THAT(upsert_env(path, many),
              FailsWithText(Eq("erro de arquivo: " + path.string() + ": arquivo maior que o limite")));
  EXPECT_EQ(read(), before);
  EXPECT_EQ(read_env(path), (Env{{"SECRET", "s3cr3t"}}));
  EXPECT_FALSE(fs::exists(fs::path(path) += ".tmp"));
}

// The readers take such a file for empty. A writer that did the same would replace it with the new
// keys alone and lose SECRET, so it has to fail instead.
TEST_F(EnvFile, WritersRefuseAnExistingFileTheyCannotRead) {
  const std::string not_utf8 = "SECRET=\xff\xfe\nA=1\n";
  write(not_utf8);
  auto upserted = upsert_env(path, {{"A", "2"}});
  EXPECT_THAT(upserted, FailsWithText("UTF-8"));
  auto removed = remove_keys(path, {"A"});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(read(), not_utf8);

  // A folder in the file's place stands for any file that exists but cannot be read.
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_FALSE(upsert_env(path, {{"A", "2"}}).has_value());
  EXPECT_FALSE(remove_keys(path, {"A"}).has_value());
  EXPECT_TRUE(fs::is_directory(path));
}

// Opening a FIFO for reading normally blocks until some process opens it for writing, so a plain
// open here could wait for ever.
TEST_F(EnvFile, AFifoInTheFilesPlaceHangsNeitherReadersNorWriters) {
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"read_env", [&] { EXPECT_TRUE(read_env(path).empty()); }},
      {"has_key", [&] { EXPECT_FALSE(has_key(path, "A")); }},
      {"upsert_env",
       [&] {
         const auto upserted = upsert_env(path, {{"A", "1"}});
         EXPECT_THAT(upserted, FailsWithText(Eq("erro de arquivo: " + path.string() + ": não é um arquivo comum")));
       }},
      {"remove_keys", [&] { EXPECT_FALSE(remove_keys(path, {"A"}).has_value()); }},
  };
  fs::create_directories(path.parent_path());
  for (const Case& c : cases) {
    fs::remove(path);
    EXPECT_TRUE(testing_support::returns_despite_fifo(path, c.call)) << c.what;
  }
}

TEST_F(EnvFile, AFailedWriteLeavesTheOldSecretsAndNoTemporaryFile) {
  write("SECRET=old\n", 0600);
  {
    // Both writes need more room than this: the upsert would write 72 bytes, the removal 11. OTHER
    // matches nothing, so the second failure also shows that remove_keys rewrites the file when no
    // key is dropped. The block keeps the limit away from the checks that follow.
    const testing_support::FileSizeLimit disk_full(4);
    EXPECT_FALSE(upsert_env(path, {{"SECRET", std::string(64, 'n')}}).has_value());
    EXPECT_FALSE(remove_keys(path, {"OTHER"}).has_value());
  }
  EXPECT_EQ(read(), "SECRET=old\n");
  EXPECT_FALSE(fs::exists(fs::path(path) += ".tmp")) << "a temporary file holding the new secret stayed";
}

}  // namespace
