/*
 * Checks how a driver's package name and target become a folder, when that folder counts as
 * installed, and how its files are hashed into a listing. A name that parse refuses yields no
 * folder from driver_dir, and a refused target is never installed. The listing is added to an
 * object passed in by the caller, with paths relative to a base folder as keys. The file tests
 * work on real files and links in temporary folders, since links and unreadable entries are where
 * the rules differ.
 */
#include "drivers.h"

#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Works out the expected hash apart from the code under test. Each byte gives two digits, high
// half first, so 0xBA becomes BA and 32 bytes become 64 digits.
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

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  // value() throws if the write failed, so a test never goes on with half of its files.
  util::write_file(file, bytes).value();
}

// Each part of a name becomes a folder, which explains the refusals: no slash, and no version that
// begins with a dot, so .. cannot climb out. Letter case is kept as it came. Lengths count bytes,
// and the tests sit on both sides of the limit, with 64 accepted and 65 refused.
TEST(Parse, FollowsTheNamingRule) {
  struct Case {
    const char* name;
    std::string package;
    std::string target;
    std::optional<drivers::Package> expected;
  };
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
  for (const auto& c : cases) {
    EXPECT_EQ(drivers::parse(c.package, c.target), c.expected) << c.name;
  }
}

TEST(DriverDir, PlacesAPackageBelowTheConnectorFolder) {
  EXPECT_EQ(drivers::driver_dir("/home/ana/.local/share/pelto-bravik", "a@1.0.0", "linux-x64"),
            fs::path("/home/ana/.local/share/pelto-bravik/drivers/a/1.0.0/linux-x64"));
  // Joined unchecked, this name would give /c/drivers/a/../linux-x64, which lies outside the
  // folder of a.
  EXPECT_EQ(drivers::driver_dir("/c", "a@..", "linux-x64"), std::nullopt);
  EXPECT_EQ(drivers::driver_dir("/c", "a@1", "../x"), std::nullopt);
}

TEST(IsInstalled, NeedsARegularManifestInTheInstalledFolder) {
  TempDir connector;
  const fs::path folder = connector.path() / "drivers/a/1.0.0/linux-x64";
  EXPECT_FALSE(drivers::is_installed(connector.path(), "a@1.0.0", "linux-x64"));
  fs::create_directories(folder / "driver.json");
  EXPECT_FALSE(drivers::is_installed(connector.path(), "a@1.0.0", "linux-x64")) << "a folder is not a manifest";
  // The folder has to go before a file of the same name can be written.
  fs::remove(folder / "driver.json");
  put(folder / "driver.json", "{}");
  EXPECT_TRUE(drivers::is_installed(connector.path(), "a@1.0.0", "linux-x64"));
  EXPECT_FALSE(drivers::is_installed(connector.path(), "a@1.0.0", "linux-arm64")) << "another target";
  EXPECT_FALSE(drivers::is_installed(connector.path(), "a@1.0.0", "linux.x64")) << "refused target";

  // A symbolic link to a regular file counts; a dangling one does not.
  const fs::path other = connector.path() / "drivers/b/1/x";
  put(other / "real.json", "{}");
  // The target is relative, so it is resolved from the link's own folder and not from the working
  // directory.
  fs::create_symlink("real.json", other / "driver.json");
  EXPECT_TRUE(drivers::is_installed(connector.path(), "b@1", "x"));
  // Only the target is removed; the link stays and now points at nothing.
  fs::remove(other / "real.json");
  EXPECT_FALSE(drivers::is_installed(connector.path(), "b@1", "x"));
}

TEST(Listar, HashesEveryFileButTheRootManifest) {
  TempDir package;
  const fs::path root = package.path();
  // 204,807 bytes is no round size, so a reader working in blocks meets a partial last one. The
  // contents repeat only every 251 bytes, so a block lost or read twice changes the hash.
  std::string big(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 31 % 251);
  }
  put(root / "driver.json", R"({"library":"lib/libdrv.so"})");
  put(root / "lib/libdrv.so", big);
  put(root / "lib/sub/driver.json", "nested manifest");
  put(root / "README", "abc");
  put(root / "empty", "");
  // On Linux a backslash is an ordinary character in a file name; the listing turns it into a
  // slash in the key.
  put(root / "dir\\name", "backslash");
  // The byte 0xFF is not valid UTF-8 and becomes the replacement character in the key, while the
  // hash still covers the file's contents.
  put(root / "bad\xff.bin", "not UTF-8");
  put(root / "shared/real.txt", "through a link");
  // Folder links are followed, so the file inside is listed twice, once under each path.
  fs::create_directory_symlink(root / "shared", root / "linked");

  nlohmann::json::object_t files;
  ASSERT_TRUE(drivers::listar(root, root, files).has_value());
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
    // The cast is needed because islower is undefined for negative char values.
    EXPECT_TRUE(std::ranges::none_of(text, [](char c) { return std::islower(static_cast<unsigned char>(c)); })) << path;
  }
}

// Keys start at the base, not at the folder being listed, so b/driver.json is listed as
// a/b/driver.json. It is not the manifest at the root, so it is kept.
TEST(Listar, ListsASubfolderRelativeToTheBase) {
  TempDir package;
  put(package.path() / "a/b/driver.json", "x");
  put(package.path() / "a/c.so", "y");
  nlohmann::json::object_t files;
  // With a trailing separator too: the keys do not depend on how the folders are spelled.
  ASSERT_TRUE(drivers::listar(package.path() / "", package.path() / "a", files).has_value());
  EXPECT_EQ(nlohmann::json(files), nlohmann::json(nlohmann::json::object_t{{"a/b/driver.json", sha256_upper("x")},
                                                                           {"a/c.so", sha256_upper("y")}}));
}

// A good file beside the bad entry does not turn the result into a partial list. The first two
// cases build the same link and differ in where listing starts, so the failure must also come up
// from a subfolder.
TEST(Listar, FailsWholeOnAFileOrFolderItCannotRead) {
  struct Case {
    const char* name;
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
    put(package.path() / "lib/x.so", "x");
    c.prepare(package.path());
    nlohmann::json::object_t files;
    const auto listed = drivers::listar(package.path(), package.path() / c.folder, files);
    ASSERT_FALSE(listed.has_value()) << c.name;
    EXPECT_TRUE(listed.error().is<install::InstallError::Io>()) << c.name;
    EXPECT_EQ(listed.error().display(), "erro de arquivo: No such file or directory") << c.name;
  }
}

}  // namespace
