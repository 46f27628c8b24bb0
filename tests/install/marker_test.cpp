#include "install/marker.h"

#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

namespace {

using install::marker::ReleaseMarker;

TEST(ReleaseMarker, WritesTheExactPrettyFormThroughARename) {
  testing_support::TempDir dir;
  const auto folder = dir.path() / "apps/pelto-sarn";
  const ReleaseMarker marker{"pelto-sarn", "1.4.0", std::nullopt, "2026-12-15T20:31:07.482+00:00"};
  ASSERT_TRUE(ReleaseMarker::write(folder, marker).has_value());
  EXPECT_EQ(util::read_file(folder / ".pelto-release.json").value(),
            "{\n  \"platform\": \"pelto-sarn\",\n  \"version\": \"1.4.0\",\n  \"releaseId\": null,\n"
            "  \"installedAt\": \"2026-12-15T20:31:07.482+00:00\"\n}");
  EXPECT_FALSE(std::filesystem::exists(folder / ".pelto-release.json.tmp"));
  EXPECT_EQ(ReleaseMarker::read(folder), marker);

  const ReleaseMarker with_id{"pelto-sarn", "1.5.0", "rel-9", "2026-12-16T00:00:00+00:00"};
  ASSERT_TRUE(ReleaseMarker::write(folder, with_id).has_value());
  EXPECT_EQ(ReleaseMarker::read(folder), with_id);
}

TEST(ReleaseMarker, DamagedFilesReadAsAbsent) {
  testing_support::TempDir dir;
  struct Case {
    std::string content;
    bool readable;
  };
  const Case cases[] = {
      {R"({"platform":"a","version":"1","installedAt":"t"})", true},
      {R"({"platform":"a","version":"1","releaseId":null,"installedAt":"t","extra":[1]})", true},
      {R"({"platform":"a","version":1,"installedAt":"t"})", false},
      {R"({"platform":"a","version":"1","installedAt":"t"} trailing)", false},
      {R"({"platform":"a","platform":"b","version":"1","installedAt":"t"})", false},
      {R"({"platform":"a","version":"1"})", false},
      {R"({"platform":"a","version":"1","releaseId":5,"installedAt":"t"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    util::write_file(dir.path() / ".pelto-release.json", c.content).value();
    EXPECT_EQ(ReleaseMarker::read(dir.path()).has_value(), c.readable) << c.content;
  }
  EXPECT_FALSE(ReleaseMarker::read(dir.path() / "missing").has_value());
}

TEST(ReleaseMarker, AFifoOrALinkInTheMarkersPlaceReadsAsAbsent) {
  testing_support::TempDir dir;
  const auto folder = dir.path() / "apps/pelto-sarn";
  EXPECT_TRUE(testing_support::returns_despite_fifo(
      dir.path() / ".pelto-release.json", [&] { EXPECT_FALSE(ReleaseMarker::read(dir.path()).has_value()); }));

  // A release that carries its own marker as a link cannot make the launcher take another
  // file for it; writing replaces the link.
  const ReleaseMarker marker{"pelto-sarn", "1.4.0", std::nullopt, "2026-12-15T20:31:07+00:00"};
  ASSERT_TRUE(ReleaseMarker::write(dir.path() / "elsewhere", marker).has_value());
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(dir.path() / "elsewhere/.pelto-release.json", folder / ".pelto-release.json");
  EXPECT_FALSE(ReleaseMarker::read(folder).has_value());
  ASSERT_TRUE(ReleaseMarker::write(folder, {"pelto-sarn", "2.0.0", "r", "2026-12-16T00:00:00+00:00"}).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(folder / ".pelto-release.json"));
  EXPECT_EQ(ReleaseMarker::read(dir.path() / "elsewhere"), marker);
}

}  // namespace
