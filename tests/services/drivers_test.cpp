/*
 * Exercises driver package handling at three levels: name parsing and folder placement, hashing of
 * a package's files, and whole installs over loopback HTTP. The fixture packs ZIP entries, signs
 * and serves them, runs an install into temporary folders, then compares snapshots of the folder
 * tree before and after. Most failure cases start from a valid package and break one property, so
 * the expected error text shows which step refused it. The last tests cover putting an old copy
 * back after a failed swap, installing while the process exits, and installs running at the same
 * time.
 */
#include "services/drivers.h"

#include "services/drivers_detail.h"

#include "support/archives.h"
#include "support/http_server.h"
#include "support/matchers.h"
#include "support/minisign.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using install::download::ArtifactSpec;
using testing::Eq;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::HttpServer;
using testing_support::IsKind;
using testing_support::IsOk;
using testing_support::MinisignKey;
using testing_support::TempDir;
using testing_support::ZipEntry;
using namespace std::chrono_literals;

// Each byte gives two digits, high half first: 0xBA becomes 'B' (0xBA >> 4 is 11) and then 'A'
// (0xBA & 0x0F is 10). Upper case matters because the manifest hashes are compared with this text
// exactly.
std::string sha256_upper(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// Parent folders are created first, so a test can name a deep path in an empty temporary folder in
// one call.
void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  util::write_file(file, bytes).value();
}

TEST(Parse, FollowsTheNamingRule) {
  struct Case {
    const char* name;
    std::string package;
    std::string target;
    std::optional<drivers::Package> expected;
  };
  // These two sit exactly on the length limit and must be accepted; the 65-byte cases further down
  // are one byte over and must be refused. Together they pin the limit at 64 for both id and
  // version.
  const std::string id64(64, 'a');
  const std::string version64(64, '1');
  const Case cases[] = {
      {"plain package", "a@1.0.0", "linux-x64", drivers::Package{"a", "1.0.0", "linux-x64"}},
      {"version with + and -", "Epson-TM@2.0.0-rc.1+b7", "Linux-X64",
       drivers::Package{"Epson-TM", "2.0.0-rc.1+b7", "Linux-X64"}},
      {"64-byte id and version", id64 + "@" + version64, "x", drivers::Package{id64, version64, "x"}},
      {"two @", "a@b@c", "linux-x64", std::nullopt},
      {"empty id", "@1", "linux-x64", std::nullopt},
      {"empty version", "a@", "linux-x64", std::nullopt},
      {"version starting with a dot", "a@.1", "linux-x64", std::nullopt},
      {"version that names a parent folder", "a@..", "linux-x64", std::nullopt},
      {"non-ASCII letter", "\xC3\xA1@1", "linux-x64", std::nullopt},
      {"no @", "a", "linux-x64", std::nullopt},
      {"65-byte id", std::string(65, 'a') + "@1", "linux-x64", std::nullopt},
      {"65-byte version", "a@" + std::string(65, '1'), "linux-x64", std::nullopt},
      {"65-byte target", "a@1", std::string(65, 'x'), std::nullopt},
      {"target with a dot", "a@1", "linux.x64", std::nullopt},
      {"target with an underscore", "a@1", "linux_x64", std::nullopt},
      {"empty target", "a@1", "", std::nullopt},
      {"id with a slash", "a/b@1", "x", std::nullopt},
      {"version with a slash", "a@1/2", "x", std::nullopt},
      {"id with a dot", "a.b@1", "x", std::nullopt},
      {"version with an underscore", "a@1_2", "x", std::nullopt},
      {"white space", "a@1 ", "x", std::nullopt},
  };
  // The case name is attached to the check because the loop shares one source line among all rows;
  // without it a failure would not say which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(drivers::parse(c.package, c.target), c.expected) << c.name;
  }
}

TEST(DriverDir, PlacesAPackageBelowTheConnectorFolder) {
  EXPECT_EQ(drivers::driver_dir("/home/ana/.local/share/pelto-bravik", "a@1.0.0", "linux-x64"),
            fs::path("/home/ana/.local/share/pelto-bravik/drivers/a/1.0.0/linux-x64"));
  // Both refusals keep the result below its own package folder. Joined blindly, version ".." would
  // give /c/drivers/a/../linux-x64, which is /c/drivers/linux-x64, and target "../x" would give
  // /c/drivers/a/x, outside the version folder.
  EXPECT_EQ(drivers::driver_dir("/c", "a@..", "linux-x64"), std::nullopt);
  EXPECT_EQ(drivers::driver_dir("/c", "a@1", "../x"), std::nullopt);
}

TEST(IsInstalled, NeedsARegularManifestInTheInstalledFolder) {
  TempDir connector;
  const fs::path folder = connector.path() / "drivers/a/1.0.0/linux-x64";
  EXPECT_FALSE(drivers::is_installed(connector.path(), "a@1.0.0", "linux-x64"));
  // Creates driver.json itself as a folder, along with the folders above it. A plain existence
  // test would accept that, so this separates "exists" from "is a regular file". It is still
  // empty, which is why the plain remove below can delete it.
  fs::create_directories(folder / "driver.json");
  EXPECT_FALSE(drivers::is_installed(connector.path(), "a@1.0.0", "linux-x64")) << "a folder is not a manifest";
  fs::remove(folder / "driver.json");
  put(folder / "driver.json", "{}");
  EXPECT_TRUE(drivers::is_installed(connector.path(), "a@1.0.0", "linux-x64"));
  EXPECT_FALSE(drivers::is_installed(connector.path(), "a@1.0.0", "linux-arm64")) << "another target";
  // A name that the parser refuses simply counts as not installed; the caller gets false and no
  // separate error.
  EXPECT_FALSE(drivers::is_installed(connector.path(), "a@1.0.0", "linux.x64")) << "refused target";

  // A symbolic link to a regular file counts; a dangling one does not.
  const fs::path other = connector.path() / "drivers/b/1/x";
  put(other / "real.json", "{}");
  // The link text is relative, so it resolves against the folder holding the link. Deleting
  // real.json later leaves the link in place but dangling.
  fs::create_symlink("real.json", other / "driver.json");
  EXPECT_TRUE(drivers::is_installed(connector.path(), "b@1", "x"));
  fs::remove(other / "real.json");
  EXPECT_FALSE(drivers::is_installed(connector.path(), "b@1", "x"));
}

TEST(Listar, HashesEveryFileButTheRootManifest) {
  TempDir package;
  const fs::path& root = package.path();
  // 204807 bytes, seven more than a multiple of 1024, so reading in blocks of a round size ends
  // with a short block. The fill repeats every 251 bytes, a prime that does not line up with such
  // blocks, so a skipped, repeated or swapped block changes the hash.
  std::string big(std::size_t{200} * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 31 % 251);
  }
  put(root / "driver.json", R"({"library":"lib/libdrv.so"})");
  put(root / "lib/libdrv.so", big);
  // Only the driver.json at the root is left out of the listing. One with the same name in a
  // subfolder is an ordinary file and must be hashed.
  put(root / "lib/sub/driver.json", "nested manifest");
  put(root / "README", "abc");
  put(root / "empty", "");
  // The next two names cannot go into the JSON as they stand. The backslash comes out as a slash,
  // giving the key "dir/name", and the byte 0xFF, which is not valid UTF-8, comes out as the
  // replacement character EF BF BD.
  put(root / "dir\\name", "backslash");
  put(root / "bad\xff.bin", "not UTF-8");
  put(root / "shared/real.txt", "through a link");
  // A link to a folder is followed, so real.txt is expected twice with the same hash, once below
  // "shared" and once below "linked".
  fs::create_directory_symlink(root / "shared", root / "linked");

  nlohmann::json::object_t files;
  ASSERT_TRUE(drivers::listar(root, root, files).has_value());
  // The hashes of "abc" and of the empty file are written out instead of computed. They are
  // well-known SHA-256 values, so they check the result independently of sha256_upper.
  const nlohmann::json::object_t expected{
      {"README", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"bad\xEF\xBF\xBD.bin", sha256_upper("not UTF-8")},
      {"dir/name", sha256_upper("backslash")},
      {"empty", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"lib/libdrv.so", sha256_upper(big)},
      {"lib/sub/driver.json", sha256_upper("nested manifest")},
      {"linked/real.txt", sha256_upper("through a link")},
      {"shared/real.txt", sha256_upper("through a link")},
  };
  EXPECT_EQ(nlohmann::json(files), nlohmann::json(expected));
  for (const auto& [path, hash] : files) {
    const std::string text = hash.get<std::string>();
    EXPECT_EQ(text.size(), 64u) << path;
    EXPECT_TRUE(std::ranges::none_of(text, [](char c) { return std::islower(static_cast<unsigned char>(c)); })) << path;
  }
}

TEST(Listar, ListsASubfolderRelativeToTheBase) {
  TempDir package;
  put(package.path() / "a/b/driver.json", "x");
  put(package.path() / "a/c.so", "y");
  nlohmann::json::object_t files;
  // With a trailing separator too: the keys do not depend on how the folders are spelled.
  ASSERT_TRUE(drivers::listar(package.path() / "", package.path() / "a", files).has_value());
  // Keys start at the base, not at the folder being listed, hence "a/c.so" and not "c.so". The
  // driver.json here is not directly below the base, so it is listed.
  EXPECT_EQ(nlohmann::json(files), nlohmann::json(nlohmann::json::object_t{{"a/b/driver.json", sha256_upper("x")},
                                                                           {"a/c.so", sha256_upper("y")}}));
}

TEST(Listar, FailsWholeOnAFileOrFolderItCannotRead) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // one gets the package root as its argument.
    void (*prepare)(const fs::path& root);
    const char* folder;
  };
  const Case cases[] = {
      {"dangling symbolic link beside a good file",
       [](const fs::path& root) { fs::create_symlink(root / "gone", root / "lib/link"); }, "lib"},
      {"dangling link one folder down",
       [](const fs::path& root) { fs::create_symlink(root / "gone", root / "lib/link"); }, ""},
      {"missing folder", [](const fs::path&) {}, "missing"},
  };
  for (const auto& c : cases) {
    TempDir package;
    // Must come before prepare: it creates the lib folder in which two of the cases place their
    // link. It also leaves a readable file there, so the listing has something good to find and
    // must still fail as a whole.
    put(package.path() / "lib/x.so", "x");
    c.prepare(package.path());
    nlohmann::json::object_t files;
    // An empty c.folder stands for the root itself, so in that case the walk starts one level up
    // and meets the dangling link only after descending into lib. The error from the inner level
    // has to reach the caller.
    const auto listed = drivers::listar(package.path(), package.path() / c.folder, files);
    EXPECT_THAT(listed, FailsWith(IsKind<install::InstallError::Io>())) << c.name;
    EXPECT_THAT(listed, FailsWithText(Eq("erro de arquivo: No such file or directory"))) << c.name;
  }
}

// What a folder holds: each path below it mapped to its file's bytes, "<folder>" or the
// target of a symbolic link.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  // A missing folder gives the same empty map as an empty one. The iterator would throw on a
  // missing path, and callers use this on folders that may not have been created.
  if (!fs::exists(folder)) {
    return entries;
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = entry.path().lexically_relative(folder).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be recorded as "<folder>", and a dangling one would end up in read_file. The iterator does
    // not descend into linked folders by default, so link loops are harmless here.
    if (entry.is_symlink()) {
      entries[relative] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[relative] = "<folder>";
    } else {
      entries[relative] = util::read_file(entry.path()).value();
    }
  }
  return entries;
}

// Success and failure become one string, so comparing against "ok <path>" prints the install error
// itself when the test fails.
std::string display(const install::Result<fs::path>& result) {
  return result ? "ok " + result->string() : result.error().display();
}

// Driver packages as real signed ZIPs served over loopback, installed into a temporary
// connector folder.
class Install : public testing::Test {
 public:  // the case tables reach the fixture through lambdas
  static void SetUpTestSuite() {
    // The keys are made once and shared by the suite's tests. key_ is the one installs are told to
    // trust; other_key_ exists to produce signatures that are well formed but come from the wrong
    // key.
    key_ = new MinisignKey();
    other_key_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // Writes `entries` as a ZIP, serves it and returns its artifact, signed with the trusted key.
  ArtifactSpec publish(const std::vector<ZipEntry>& entries) {
    return publish_bytes(testing_support::zip_bytes(entries));
  }

  // Takes raw bytes so that content which is not a ZIP can still carry a matching checksum and
  // signature, and so get past those checks to the unpacking step. The bytes go to disk as well
  // because hashing and signing work on a file. The counter gives each artifact its own URL:
  // /pkg-0.zip, /pkg-1.zip and so on.
  ArtifactSpec publish_bytes(const std::string& bytes) {
    const std::string name = fmt::format("pkg-{}.zip", published_++);
    const fs::path file = work_.path() / name;
    util::write_file(file, bytes).value();
    server_.serve("/" + name, bytes);
    return ArtifactSpec{server_.url("/" + name), install::verify::sha256_file(file).value(), key_->sign(file),
                        key_->public_key()};
  }

  install::Result<fs::path> install(std::string_view package, std::string_view target, ArtifactSpec artifact,
                                    const install::download::Progress& progress = {}) {
    // The trusted key is set on the local copy of the artifact for each install. A case can
    // therefore alter the URL, checksum or signature, but it cannot change which key is trusted.
    artifact.public_key = key_->public_key();
    return drivers::install(connector_, downloads_, package, target, artifact, progress);
  }

  // No download, staging folder or folder set aside is left behind.
  void expect_clean(std::string_view package, std::string_view target, std::string_view name = "") {
    // Also holds when the downloads folder was never created, as in an install refused before
    // downloading.
    EXPECT_TRUE(snapshot(downloads_).empty()) << name;
    // Needs a package and target that parse, since a refused name has no folder to take the value
    // of. The siblings checked below carry the target's name plus a suffix, such as linux-x64.tmp
    // and linux-x64.old in the version folder.
    const fs::path folder = drivers::driver_dir(connector_, package, target).value();
    const std::string leaf = folder.filename().string();
    EXPECT_FALSE(fs::exists(folder.parent_path() / (leaf + ".tmp"))) << name;
    EXPECT_FALSE(fs::exists(folder.parent_path() / (leaf + ".old"))) << name;
  }

  static MinisignKey* key_;
  static MinisignKey* other_key_;
  HttpServer server_;
  TempDir work_;
  TempDir connector_dir_;
  TempDir data_root_;
  // Members are initialised in declaration order, so these two paths must stay below the temporary
  // folders they are built from. Neither subfolder is created here; the install has to make them.
  const fs::path connector_ = connector_dir_.path() / "pelto-bravik";
  const fs::path downloads_ = data_root_.path() / "downloads";
  int published_ = 0;
};

MinisignKey* Install::key_ = nullptr;
MinisignKey* Install::other_key_ = nullptr;

TEST_F(Install, RewritesTheManifestWithEveryFileHashedAndKeysInByteOrder) {
  const std::string library(std::size_t{150} * 1024, '\x7f');
  // The manifest brings traps of its own: a "files" entry for a file that is not in the package,
  // which must be dropped, and unsorted keys. "Upper" belongs before "files" because 'U' is 0x55
  // and 'f' is 0x66. The octal numbers are Unix modes: 040755 marks a folder and 0100755 an
  // executable regular file.
  const auto artifact = publish({
      {"driver.json", R"({"name":"Epson TM-T20","library":"lib/libepson.so","files":{"stale.txt":"00"},)"
                      R"("options":{"zeta":true,"alpha":[1,"dois",null,2.5]},"Upper":"ação"})"},
      {"docs/", "", 040755},
      {"lib/libepson.so", library, 0100755},
      {"lib/sub/driver.json", "nested manifest"},
      {"README.md", "leia-me"},
  });
  const fs::path download = downloads_ / "driver_epson-tm_2.1.0_linux-x64.zip";
  bool saw_download = false;
  // The ZIP is gone once the install returns, so its location can only be seen from inside the
  // progress callback, while the transfer runs.
  install::download::Progress progress{[&](std::uint64_t, std::optional<std::uint64_t>) {
                                         saw_download = saw_download || fs::is_regular_file(download);
                                       },
                                       nullptr};

  const auto installed = install("epson-tm@2.1.0", "linux-x64", artifact, progress);

  const fs::path folder = connector_ / "drivers/epson-tm/2.1.0/linux-x64";
  ASSERT_EQ(display(installed), "ok " + folder.string());
  EXPECT_TRUE(saw_download) << "the package downloads to " << download;
  // Doubled braces are how fmt writes a literal brace. The text pins the two-space indent, the
  // sorted keys at both levels, the unescaped "ação" and the unchanged option values. The root
  // manifest does not list itself, and the empty docs folder has no entry.
  const std::string expected = fmt::format(
      R"({{
  "Upper": "ação",
  "files": {{
    "README.md": "{}",
    "lib/libepson.so": "{}",
    "lib/sub/driver.json": "{}"
  }},
  "library": "lib/libepson.so",
  "name": "Epson TM-T20",
  "options": {{
    "alpha": [
      1,
      "dois",
      null,
      2.5
    ],
    "zeta": true
  }}
}})",
      sha256_upper("leia-me"), sha256_upper(library), sha256_upper("nested manifest"));
  EXPECT_EQ(util::read_file(folder / "driver.json").value(), expected);
  EXPECT_EQ(util::read_file(folder / "lib/libepson.so").value(), library);
  EXPECT_EQ(util::read_file(folder / "lib/sub/driver.json").value(), "nested manifest");
  // The empty folder is still unpacked even though the manifest, which lists files only, does not
  // mention it.
  EXPECT_TRUE(fs::is_directory(folder / "docs"));
  EXPECT_TRUE(drivers::is_installed(connector_, "epson-tm@2.1.0", "linux-x64"));
  expect_clean("epson-tm@2.1.0", "linux-x64");
}

TEST_F(Install, FailuresLeaveNothingBehindAndTheInstalledCopyAlone) {
  const std::string package = "a@1.0.0";
  const std::string target = "linux-x64";
  const std::string good_manifest = R"({"library":"lib/libdrv.so"})";
  struct Case {
    const char* name;
    // A std::function and not a plain pointer, because many cases capture locals such as good. It
    // runs inside the loop, so each artifact is published just before its own install.
    std::function<ArtifactSpec(Install&)> artifact;
    std::string expected;  // the whole error text, or its start when `prefix`
    bool prefix = false;
    std::string package = "a@1.0.0";
    std::string target = "linux-x64";
  };
  auto good = [good_manifest](Install& t) {
    return t.publish({{"driver.json", good_manifest}, {"lib/libdrv.so", "new library"}});
  };
  const Case cases[] = {
      {"refused package", good, "passo driver falhou: pacote ou alvo inválido: a@b@c / linux-x64", false, "a@b@c"},
      {"refused target", good, "passo driver falhou: pacote ou alvo inválido: a@1.0.0 / linux_x64", false, package,
       "linux_x64"},
      {"bad checksum",
       [&](Install& t) {
         // Starting from a valid artifact and changing one field keeps the other checks satisfied.
         // The replacement has the length of a real hash, so it fails by comparison; the test
         // gives only the start of the message because the hash actually obtained follows.
         auto artifact = good(t);
         artifact.sha256 = std::string(64, '0');
         return artifact;
       },
       "checksum não confere (esperado " + std::string(64, '0') + ", obtido ", true},
      {"signed with another key",
       [&](Install& t) {
         auto artifact = good(t);
         const fs::path copy = t.work_.path() / "copy.zip";
         // The copy is packed from the same entries as the served package, so what is wrong with
         // the signature is the key that made it. The next case is the reverse: the trusted key,
         // but signing different bytes.
         util::write_file(
             copy, testing_support::zip_bytes({{"driver.json", good_manifest}, {"lib/libdrv.so", "new library"}}))
             .value();
         artifact.signature = other_key_->sign(copy);
         return artifact;
       },
       "assinatura inválida: assinatura não confere: ", true},
      {"signature over other bytes",
       [&](Install& t) {
         auto artifact = good(t);
         const fs::path other = t.work_.path() / "other.zip";
         util::write_file(other, "other bytes").value();
         artifact.signature = key_->sign(other);
         return artifact;
       },
       "assinatura inválida: assinatura não confere: ", true},
      {"no signature",
       [&](Install& t) {
         auto artifact = good(t);
         artifact.signature.reset();
         return artifact;
       },
       "assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem"},
      {"download answers 404",
       [&](Install& t) {
         auto artifact = good(t);
         artifact.url = t.server_.url("/missing.zip");
         return artifact;
       },
       "passo extract falhou: download respondeu 404", true},
      {"not a ZIP", [](Install& t) { return t.publish_bytes("this is not a zip archive"); },
       "passo archive falhou: ", true},
      {"entry leaving the folder",
       [&](Install& t) {
         // The two entries before the bad one are fine, yet the whole package is refused. From the
         // staging folder, "../escape.so" would land in the version folder beside it, where the
         // snapshot of the connector folder would show it.
         return t.publish({{"driver.json", good_manifest}, {"lib/libdrv.so", "x"}, {"../escape.so", "x"}});
       },
       "passo restore falhou: entrada de ZIP recusada: ../escape.so"},
      {"everything in one top-level folder",
       [&](Install& t) {
         // The manifest must lie at the root of the ZIP; a single wrapping folder is not stripped.
         return t.publish({{"pkg/driver.json", good_manifest}, {"pkg/lib/libdrv.so", "x"}});
       },
       "passo driver falhou: o pacote não traz driver.json"},
      {"manifest not UTF-8",
       [](Install& t) {
         return t.publish({{"driver.json", "{\"library\":\"lib/libdrv.so\",\"n\":\"\xff\"}"}, {"lib/libdrv.so", "x"}});
       },
       "passo driver falhou: o pacote não traz driver.json"},
      {"manifest not JSON",
       [](Install& t) {
         return t.publish({{"driver.json", "{library: x}"}, {"x", "x"}});
       },
       "passo driver falhou: driver.json inválido: ", true},
      {"manifest nested deeper than 128 levels, which would be written back quadratically large",
       [](Install& t) {
         // 200 nested arrays inside the outer object make 201 levels, well over the limit of 128.
         // The JSON is otherwise well formed, so only the depth can cause the refusal.
         const std::string deep = std::string(200, '[') + std::string(200, ']');
         return t.publish({{"driver.json", R"({"library":"lib/libdrv.so","x":)" + deep + "}"}, {"lib/libdrv.so", "x"}});
       },
       "passo driver falhou: driver.json inválido: aninhado em mais de 128 níveis"},
      {"manifest an array",
       [](Install& t) {
         return t.publish({{"driver.json", R"(["lib/libdrv.so"])"}, {"lib/libdrv.so", "x"}});
       },
       "passo driver falhou: driver.json sem \"library\""},
      {"empty library",
       [](Install& t) {
         return t.publish({{"driver.json", R"({"library":""})"}, {"lib/libdrv.so", "x"}});
       },
       "passo driver falhou: driver.json sem \"library\""},
      {"library a number",
       [](Install& t) {
         return t.publish({{"driver.json", R"({"library":5})"}, {"lib/libdrv.so", "x"}});
       },
       "passo driver falhou: driver.json sem \"library\""},
      {"no library",
       [](Install& t) {
         return t.publish({{"driver.json", R"({"lib":"lib/libdrv.so"})"}, {"lib/libdrv.so", "x"}});
       },
       "passo driver falhou: driver.json sem \"library\""},
      {"library names the manifest",
       [](Install& t) {
         // The named file does exist in the package, but the manifest does not count as a library.
         return t.publish({{"driver.json", R"({"library":"driver.json"})"}, {"lib/libdrv.so", "x"}});
       },
       "passo driver falhou: a biblioteca driver.json não está no pacote"},
      {"library with a backslash",
       [](Install& t) {
         // The doubled backslash is a JSON escape inside a raw string, so the library name holds a
         // single one. It is not treated as a slash, although lib/libdrv.so is in the package.
         return t.publish({{"driver.json", R"({"library":"lib\\libdrv.so"})"}, {"lib/libdrv.so", "x"}});
       },
       "passo driver falhou: a biblioteca lib\\libdrv.so não está no pacote"},
      {"library missing from the package",
       [](Install& t) {
         return t.publish({{"driver.json", R"({"library":"lib/libdrv.so"})"}, {"lib/other.so", "x"}});
       },
       "passo driver falhou: a biblioteca lib/libdrv.so não está no pacote"},
  };

  // A working copy of the same package is installed already.
  const fs::path folder = connector_ / "drivers/a/1.0.0/linux-x64";
  // Written by hand with the placeholder hash "X", which no install would produce. If a failing
  // install rewrote the manifest, even with correct content, the snapshots would differ.
  put(folder / "driver.json", R"({"files":{"lib/libdrv.so":"X"},"library":"lib/libdrv.so"})");
  put(folder / "lib/libdrv.so", "working library");
  const auto before = snapshot(connector_);

  for (const auto& c : cases) {
    const auto artifact = c.artifact(*this);
    // Counted after the artifact is published and before the install, so the difference is what
    // this install alone requested.
    const auto hits_before = server_.requests().size();
    const auto result = install(c.package, c.target, artifact);
    ASSERT_FALSE(result.has_value()) << c.name;
    if (c.prefix) {
      EXPECT_THAT(result, FailsWithText(testing::StartsWith(c.expected))) << c.name;
    } else {
      EXPECT_THAT(result, FailsWithText(Eq(c.expected))) << c.name;
    }
    // Selects the refused package and the refused target. The messages about a missing manifest
    // read "o pacote" at this point and so do not match. These names must be rejected before the
    // network is touched.
    if (c.expected.starts_with("passo driver falhou: pacote")) {
      EXPECT_EQ(server_.requests().size(), hits_before) << c.name << ": nothing is downloaded";
    }
    EXPECT_EQ(snapshot(connector_), before) << c.name;
    // Uses the fixed package and target, not the case's own, because a refused name has no driver
    // folder to look in. The installed copy under test is always this one.
    expect_clean(package, target, c.name);
    EXPECT_TRUE(drivers::is_installed(connector_, package, target)) << c.name;
  }
}

TEST_F(Install, ReplacesAnInstalledCopyWholeAndLeavesOtherVersionsAndTargets) {
  // only-in-one.txt is missing from the rebuilt package, so finding it after the replacement would
  // mean the new files were merged into the old folder.
  const auto first =
      publish({{"driver.json", R"({"library":"libdrv.so"})"}, {"libdrv.so", "version one"}, {"only-in-one.txt", "x"}});
  ASSERT_EQ(display(install("a@1.0.0", "linux-x64", first)),
            "ok " + (connector_ / "drivers/a/1.0.0/linux-x64").string());
  ASSERT_TRUE(install("a@1.0.0", "linux-arm64", first).has_value());
  ASSERT_TRUE(install("a@0.9.0", "linux-x64", first).has_value());
  // Taken before the reinstalls, so the comparison at the end shows that neither the other target
  // nor the other version was touched.
  const auto others = std::pair{snapshot(connector_ / "drivers/a/1.0.0/linux-arm64"),
                                snapshot(connector_ / "drivers/a/0.9.0/linux-x64")};

  // The same package again, installed over itself: the second install does not trip on the
  // folder that is already there.
  const auto again = install("a@1.0.0", "linux-x64", first);
  ASSERT_EQ(display(again), "ok " + (connector_ / "drivers/a/1.0.0/linux-x64").string());
  const auto installed_once = snapshot(connector_ / "drivers/a/1.0.0/linux-x64");

  // A rebuilt package of the same version replaces the folder as a whole.
  const auto second = publish({{"driver.json", R"({"library":"libdrv.so","files":{"only-in-one.txt":"X"}})"},
                               {"libdrv.so", "version two"},
                               {"only-in-two.txt", "y"}});
  ASSERT_TRUE(install("a@1.0.0", "linux-x64", second).has_value());
  const auto after = snapshot(connector_ / "drivers/a/1.0.0/linux-x64");
  EXPECT_EQ(after,
            (std::map<std::string, std::string>{
                {"driver.json", fmt::format("{{\n  \"files\": {{\n    \"libdrv.so\": \"{}\",\n    \"only-in-two.txt\": "
                                            "\"{}\"\n  }},\n  \"library\": \"libdrv.so\"\n}}",
                                            sha256_upper("version two"), sha256_upper("y"))},
                {"libdrv.so", "version two"},
                {"only-in-two.txt", "y"},
            }));
  // Guards against a replacement that reports success and changes nothing.
  EXPECT_NE(after, installed_once);
  EXPECT_EQ(others, std::pair(snapshot(connector_ / "drivers/a/1.0.0/linux-arm64"),
                              snapshot(connector_ / "drivers/a/0.9.0/linux-x64")));
  expect_clean("a@1.0.0", "linux-x64");
}

TEST_F(Install, ClearsWhatAnInterruptedInstallLeft) {
  const auto artifact = publish({{"driver.json", R"({"library":"libdrv.so"})"}, {"libdrv.so", "new"}});
  const fs::path parent = connector_ / "drivers/a/1.0.0";
  struct Case {
    const char* name;
    bool installed;  // a working copy in place
    bool staged;     // a staging folder left over
    bool aside;      // a copy set aside by a replacement that did not finish
  };
  const Case cases[] = {
      {"staging folder beside an installed copy", true, true, false},
      {"staging folder and nothing installed", false, true, false},
      {"copy set aside beside an installed one", true, false, true},
      {"only a copy set aside", false, false, true},
      {"everything at once", true, true, true},
  };
  for (const auto& c : cases) {
    // Removes the whole version folder, so leftovers of one case cannot influence the next.
    fs::remove_all(parent);
    if (c.installed) {
      put(parent / "linux-x64/driver.json", R"({"library":"libdrv.so"})");
      // The junk files mark where a folder came from. If an old installed, staged or set-aside
      // folder were reused or restored instead of replaced, its marker would appear in the
      // snapshot below.
      put(parent / "linux-x64/installed-junk", "x");
    }
    if (c.staged) {
      put(parent / "linux-x64.tmp/staged-junk", "x");
    }
    if (c.aside) {
      put(parent / "linux-x64.old/driver.json", R"({"library":"libdrv.so"})");
      put(parent / "linux-x64.old/aside-junk", "x");
    }
    ASSERT_TRUE(install("a@1.0.0", "linux-x64", artifact).has_value()) << c.name;
    // The snapshot is taken of the version folder, not just the target, so the .tmp and .old
    // siblings must be gone too.
    EXPECT_EQ(
        snapshot(parent),
        (std::map<std::string, std::string>{
            {"linux-x64", "<folder>"},
            {"linux-x64/driver.json",
             fmt::format("{{\n  \"files\": {{\n    \"libdrv.so\": \"{}\"\n  }},\n  \"library\": \"libdrv.so\"\n}}",
                         sha256_upper("new"))},
            {"linux-x64/libdrv.so", "new"},
        }))
        << c.name;
    expect_clean("a@1.0.0", "linux-x64", c.name);
  }
}

TEST_F(Install, AManifestShippedAsALinkLeavesItsTargetAlone) {
  const std::string real = R"({"library":"lib/libdrv.so"})";
  // Mode 0120777 marks a symbolic link, and the entry's content is then the link's target. The
  // package therefore unpacks with driver.json pointing at meta/real.json.
  const auto artifact =
      publish({{"meta/real.json", real}, {"lib/libdrv.so", "library"}, {"driver.json", "meta/real.json", 0120777}});
  const auto installed = install("a@1.0.0", "linux-x64", artifact);
  ASSERT_THAT(installed, IsOk());
  // Writing the new manifest through the link would overwrite meta/real.json and make the hash
  // recorded for it wrong. The link has to be replaced by a regular file instead, which the next
  // check confirms.
  EXPECT_EQ(util::read_file(*installed / "meta/real.json").value(), real);
  EXPECT_FALSE(fs::is_symlink(*installed / "driver.json"));
  const auto manifest = nlohmann::json::parse(util::read_file(*installed / "driver.json").value());
  EXPECT_EQ(manifest["files"]["meta/real.json"], sha256_upper(real));
  EXPECT_EQ(manifest["files"]["lib/libdrv.so"], sha256_upper("library"));
}

TEST_F(Install, LinksBackToTheirOwnFoldersAreNotWalkedInALoop) {
  // "self" and "lib/up" lead to the package root and "lib/again" to lib, each a folder that
  // contains the link, so following them would not end. "lib/docs" leads to a folder beside lib
  // and can be followed.
  const auto artifact = publish({
      {"driver.json", R"({"library":"lib/libdrv.so"})"},
      {"lib/libdrv.so", "library"},
      {"self", ".", 0120777},
      {"lib/up", "..", 0120777},
      {"lib/again", "../lib", 0120777},
      {"docs/readme", "leia"},
      {"lib/docs", "../docs", 0120777},
  });
  const auto installed = install("a@1.0.0", "linux-x64", artifact);
  ASSERT_EQ(display(installed), "ok " + (connector_ / "drivers/a/1.0.0/linux-x64").string());
  // A link that is not walked is still installed as it was shipped.
  EXPECT_EQ(fs::read_symlink(*installed / "self"), ".");
  const auto manifest = nlohmann::json::parse(util::read_file(*installed / "driver.json").value());
  // Exactly three keys: readme appears under docs and again through lib/docs, while the three
  // looping links add nothing.
  EXPECT_EQ(manifest["files"], nlohmann::json({{"docs/readme", sha256_upper("leia")},
                                               {"lib/docs/readme", sha256_upper("leia")},
                                               {"lib/libdrv.so", sha256_upper("library")}}));
}

TEST(SwapIn, PutsTheInstalledCopyBackWhenTheNewFolderCannotMoveIn) {
  TempDir dir;
  const fs::path installed = dir.path() / "linux-x64";
  const fs::path staging = dir.path() / "linux-x64.tmp";  // never created: its rename fails
  const fs::path aside = dir.path() / "linux-x64.old";
  struct Case {
    const char* name;
    bool installed;
    bool aside;
    std::map<std::string, std::string> after;
  };
  // With an installed copy, that copy comes back and a stale one aside is discarded. With only a
  // copy aside, that one becomes the installed copy. In the last case there is nothing to restore
  // and nothing may be created.
  const Case cases[] = {
      {"installed copy", true, false, {{"linux-x64", "<folder>"}, {"linux-x64/driver.json", "working"}}},
      {"installed copy and a stale one aside",
       true,
       true,
       {{"linux-x64", "<folder>"}, {"linux-x64/driver.json", "working"}}},
      {"only a copy aside", false, true, {{"linux-x64", "<folder>"}, {"linux-x64/driver.json", "set aside"}}},
      {"nothing", false, false, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(installed);
    fs::remove_all(aside);
    if (c.installed) {
      put(installed / "driver.json", "working");
    }
    if (c.aside) {
      put(aside / "driver.json", "set aside");
    }
    const auto swapped = drivers::detail::swap_in(staging, installed, aside);
    // The error must be that of the failed move of the new folder, even when the old copy was put
    // back successfully.
    EXPECT_THAT(swapped, FailsWithText(Eq("erro de arquivo: No such file or directory"))) << c.name;
    EXPECT_EQ(snapshot(dir.path()), c.after) << c.name;
  }
}

// An install started on the blocking pool may still run while the program exits, after
// static objects are destroyed. Run in a fresh process, an exit handler registered before
// the first install runs after those objects are gone and installs once more: the
// package locks must still be there (the address sanitizer reports it when they are not).
void install_that_fails_to_download() {
  // The object is allocated and not deleted, so no destructor runs at exit and the second call,
  // from the exit handler, can still use the path.
  static const TempDir* dir = new TempDir();
  // The install is meant to get as far as the download and fail there. The checksum and signature
  // are dummies, as the expected error comes from the network before they matter.
  const ArtifactSpec nowhere{"http://127.0.0.1:1/pkg.zip", std::string(64, '0'), "signature",
                             std::string(install::verify::artifact_public_key())};
  const auto result =
      drivers::install(dir->path() / "connector", dir->path() / "downloads", "a@1.0.0", "linux-x64", nowhere, {});
  if (result.has_value() || !result.error().display().starts_with("passo extract falhou: falha de rede: ")) {
    // Ends the process at once with a code other than 0. std::exit is not an option, because this
    // function may already be running as an exit handler, where calling it again is undefined.
    std::_Exit(3);
  }
}

TEST(InstallDeathTest, StillWorksWhileTheProgramExits) {
  // This style runs the test program again for the child, so no earlier test in the process has
  // made an install and created the locks already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(install_that_fails_to_download);
        install_that_fails_to_download();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Install, InstallsOfOnePackageTakeTurnsWhileOtherPackagesRunAlongside) {
  const std::string bytes =
      testing_support::zip_bytes({{"driver.json", R"({"library":"libdrv.so"})"}, {"libdrv.so", "library"}});
  const fs::path file = work_.path() / "same.zip";
  util::write_file(file, bytes).value();
  // Built by hand because this path is answered by a handler that can measure overlap, not by
  // fixed content from publish.
  const ArtifactSpec same{server_.url("/same.zip"), install::verify::sha256_file(file).value(), key_->sign(file),
                          key_->public_key()};

  // Each download of the shared package stays open a moment, so overlapping installs would
  // be seen downloading at the same time.
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  server_.route("/same.zip", [&](const httplib::Request&, httplib::Response& response) {
    const int now = ++in_flight;
    int seen = most_in_flight.load();
    // Raises the recorded maximum to now. When another thread changes the value first, the
    // exchange fails and reloads seen, and the loop stops once the recorded value is at least now.
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    server_.pause(100ms);
    --in_flight;
    response.set_content(bytes, "application/zip");
  });

  constexpr int kInstalls = 4;
  // Sized in advance so that each thread writes its own element and the vector is not resized
  // meanwhile.
  std::vector<std::string> results(kInstalls);
  {
    // The inner block ends the threads' lifetime: jthread joins in its destructor, so the results
    // are complete when they are read below.
    std::vector<std::jthread> threads;
    threads.reserve(kInstalls);
    for (int i = 0; i < kInstalls; ++i) {
      threads.emplace_back([&, i] { results[i] = display(install("a@1.0.0", "linux-x64", same)); });
    }
  }
  for (const auto& result : results) {
    EXPECT_EQ(result, "ok " + (connector_ / "drivers/a/1.0.0/linux-x64").string());
  }
  // Each install downloads for itself; a later one does not skip the work because an earlier one
  // has finished. This also means the overlap check below covers four real downloads.
  EXPECT_EQ(server_.hits("/same.zip"), kInstalls);
  EXPECT_EQ(most_in_flight.load(), 1) << "two installs of one package overlapped";
  EXPECT_EQ(util::read_file(connector_ / "drivers/a/1.0.0/linux-x64/libdrv.so").value(), "library");
  expect_clean("a@1.0.0", "linux-x64");

  // Two different packages: each download waits until the other one has started, which
  // only happens when neither install waits for the other.
  std::mutex mutex;
  std::condition_variable arrived;
  int started = 0;
  bool met = true;
  auto meeting = [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    ++started;
    arrived.notify_all();
    // The first request counts to 1 and sleeps, the second counts to 2 and wakes it. If the
    // installs were serialised the second would not come, so the time limit turns a hang into met
    // being false.
    if (!arrived.wait_for(lock, testing_support::patient(testing_support::kPatience), [&] { return started >= 2; })) {
      met = false;
    }
    // Sent even after a timeout, so both installs can finish, the threads can be joined and the
    // failure is reported by the check on met.
    response.set_content(bytes, "application/zip");
  };
  server_.route("/b.zip", meeting);
  server_.route("/c.zip", meeting);
  // Only the URL changes. The bytes served are the same, so the checksum and signature still fit,
  // and the package name comes from the install call, not from the artifact.
  ArtifactSpec b = same;
  b.url = server_.url("/b.zip");
  ArtifactSpec c = same;
  c.url = server_.url("/c.zip");
  std::string result_b;
  std::string result_c;
  {
    std::jthread first([&] { result_b = display(install("b@1.0.0", "linux-x64", b)); });
    std::jthread second([&] { result_c = display(install("c@1.0.0", "linux-x64", c)); });
  }
  EXPECT_TRUE(met) << "installs of different packages waited for each other";
  EXPECT_EQ(result_b, "ok " + (connector_ / "drivers/b/1.0.0/linux-x64").string());
  EXPECT_EQ(result_c, "ok " + (connector_ / "drivers/c/1.0.0/linux-x64").string());
}

}  // namespace
