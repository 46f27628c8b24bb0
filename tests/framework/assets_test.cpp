/*
 * Checks how a request path becomes an asset, how a path gets its content type and how a stored
 * Brotli stream becomes bytes again. Lookup runs on small tables built in the test, where only the
 * paths matter. The fixture table is instead compared with the files on disk, in both directions:
 * each file must be found and unpack to the same bytes, and the table may hold nothing more.
 * Broken streams have to come back as errors that name the asset.
 */
#include "framework/assets.h"
#include "support/matchers.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace framework_test {
// Repeats the declaration in app_harness.h, so a change to the signature has to be made in both
// places.
const framework::AssetTable& fixture_assets();
}

namespace {

using framework::AssetEntry;
using framework::AssetTable;
using testing::StartsWith;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;

TEST(AssetTable, ResolvesTheRootAndFallsBackInOrder) {
  // One filler byte serves as the content of every entry: this test compares paths and
  // decompresses nothing.
  static const unsigned char none[] = {0};
  const AssetEntry entries[] = {
      {"/index.html", {none, 1}},    {"/about.html", {none, 1}}, {"/docs/index.html", {none, 1}},
      {"/assets/app.js", {none, 1}}, {"/guia", {none, 1}},       {"/guia.html", {none, 1}},
  };
  const AssetTable table(entries);
  struct Case {
    const char* request;
    const char* served;
  };
  // Each row isolates one step of the lookup. "/about" has no exact entry and gets ".html" added;
  // "/docs" has no "/docs.html" either and ends at its folder's index; "/nada" matches nothing and
  // gets the root page. A missing file with an extension, "/assets/app.js.map", gets the root page
  // too, not a null.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/guia", "/guia"},  // an exact entry wins over the fallbacks
      {"/nada", "/index.html"},
      {"/assets/app.js.map", "/index.html"},
  };
  for (const auto& c : cases) {
    const AssetEntry* entry = table.resolve(c.request);
    ASSERT_NE(entry, nullptr) << c.request;
    EXPECT_EQ(entry->path, c.served) << c.request;
  }
  // Takes entries 1 and 2 only, "/about.html" and "/docs/index.html". With no "/index.html" to
  // fall back on, an unknown path gives null, so callers of resolve must be ready for it.
  const AssetTable without_index(std::span(entries + 1, 2));
  EXPECT_EQ(without_index.resolve("/nada"), nullptr);
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The upper-case ".CSS" shows that case is ignored, and "/a.dir/file" that a dot in a folder's
  // name does not count as an extension.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-3f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/index-3f2a.CSS", "text/css; charset=utf-8"},
      {"/assets/logo.png", "image/png"},
      {"/assets/inter-latin-wght-normal-1a2b.woff2", "font/woff2"},
      {"/assets/icon.svg", "image/svg+xml"},
      {"/manifest.json", "application/json"},
      {"/LICENSE", "application/octet-stream"},
      {"/a.dir/file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::content_type(c.path), c.type) << c.path;
  }
}

TEST(AssetTable, GeneratedTableHoldsEveryFileCompressedAndDecompressesToIt) {
  const std::filesystem::path folder = PELTO_FRAMEWORK_FIXTURE_DIR;
  std::size_t files = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(folder)) {
    if (!file.is_regular_file()) {
      continue;
    }
    ++files;
    // Table keys start with a slash and use forward slashes, relative to the fixture folder.
    const std::string path = "/" + std::filesystem::relative(file.path(), folder).generic_string();
    const AssetEntry* entry = framework_test::fixture_assets().find(path);
    ASSERT_NE(entry, nullptr) << path;
    const auto original = util::read_file(file.path());
    ASSERT_TRUE(original);
    auto served = framework::decompress(*entry);
    ASSERT_THAT(served, IsOk());
    EXPECT_EQ(*served, *original) << path;
    // Stored compressed: text shrinks; random bytes come out a little larger.
    if (path.ends_with(".js")) {
      EXPECT_LT(entry->compressed.size(), original->size()) << path;
    }
  }
  // Every file was found above, so equal counts mean that the table has no entry without a file.
  EXPECT_EQ(framework_test::fixture_assets().entries().size(), files);
}

TEST(AssetTable, ADamagedStreamIsAnErrorNotGarbage) {
  const AssetEntry* entry = framework_test::fixture_assets().find("/assets/harness.js");
  ASSERT_NE(entry, nullptr);
  // The first half of a good stream is a correct beginning that stops early, which must be told
  // apart from bytes that are not Brotli at all, as in the second case below.
  const std::span<const unsigned char> half = entry->compressed.first(entry->compressed.size() / 2);
  EXPECT_THAT(framework::decompress(AssetEntry{"/assets/harness.js", half}),
              FailsWith("fluxo Brotli truncado em /assets/harness.js"));
  static const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_THAT(framework::decompress(AssetEntry{"/x", junk}), FailsWithText(StartsWith("fluxo Brotli inválido em /x")));
}

}  // namespace
