#include "commands/records.h"

#include "support/commands.h"
#include "support/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using commands::ArtifactRequest;
using commands::InstallRequest;
using commands::RuntimeRequest;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;

// What a reader must give: a record, the exact error, or an error with a part of its text.
template <class Record>
struct ReaderCase {
  const char* what;
  std::string text;
  testing::Matcher<const std::expected<Record, std::string>&> expected;
};

constexpr const char* kPlan = R"("app":"pelto-sarn","toVersion":"2.0.0","steps":[])";

TEST(InstallRequestReader, RefusesInTheOrderOfItsFieldsThenThePlan) {
  const std::string plan = kPlan;
  const ReaderCase<InstallRequest> cases[] = {
      {"all there", R"({"url":"u","sha256":"h","releaseId":"r","signature":"s",)" + plan + "}", IsOk()},
      {"optional ones absent", R"({"url":"u","sha256":"h",)" + plan + "}", IsOk()},
      {"optional ones null", R"({"url":"u","sha256":"h","releaseId":null,"signature":null,)" + plan + "}", IsOk()},
      {"an extra key is ignored", R"({"url":"u","sha256":"h","sizeBytes":12,)" + plan + "}", IsOk()},
      {"empty strings are strings", R"({"url":"","sha256":"","releaseId":"",)" + plan + "}", IsOk()},
      {"url missing, plan incomplete too", R"({"sha256":"h"})", FailsWith("missing field `url`")},
      {"sha256 missing before the plan", R"({"url":"u"})", FailsWith("missing field `sha256`")},
      {"the plan's fault last", R"({"url":"u","sha256":"h","toVersion":"1","steps":[]})",
       FailsWith("missing field `app`")},
      {"url of the wrong type", R"({"url":5,"sha256":"h",)" + plan + "}",
       FailsWith("invalid type: integer `5`, expected a string at field `url`")},
      {"releaseId of the wrong type", R"({"url":"u","sha256":"h","releaseId":true,)" + plan + "}",
       FailsWithText("expected a string or null at field `releaseId`")},
      {"a key twice", R"({"url":"u","url":"v","sha256":"h",)" + plan + "}", FailsWith("duplicate field `url`")},
      {"not an object", R"("texto")", FailsWithText("expected an object")},
      {"text after the object", R"({"url":"u","sha256":"h",)" + plan + "} x", FailsWithText("parse error")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(InstallRequest::parse(c.text), c.expected) << c.what;
  }
}

TEST(InstallRequestReader, KeepsThePlanAndThePackageApart) {
  const auto read = InstallRequest::parse(
      R"({"app":"pelto-sarn","fromVersion":null,"toVersion":"2.0.0","steps":[{"kind":"stop","service":"pelto-sarn"}],
          "url":"http://x/p.tar.gz","sha256":"ab","releaseId":"rel-2"})");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->plan.app, "pelto-sarn");
  EXPECT_EQ(read->plan.from_version, std::nullopt);
  EXPECT_EQ(read->plan.steps.size(), 1U);
  EXPECT_EQ(read->url, "http://x/p.tar.gz");
  EXPECT_EQ(read->release_id, "rel-2");
  EXPECT_EQ(read->signature, std::nullopt);
}

TEST(RuntimeRequestReader, RefusesVersionThenUrlThenSha256) {
  const ReaderCase<RuntimeRequest> cases[] = {
      {"all there", R"({"version":"17","releaseId":"r","url":"u","sha256":"h","signature":"s"})", IsOk()},
      {"optional ones null", R"({"version":"17","releaseId":null,"url":"u","sha256":"h","signature":null})", IsOk()},
      {"extras ignored", R"({"version":"17","url":"u","sha256":"h","target":"linux-x64"})", IsOk()},
      {"nothing", R"({})", FailsWith("missing field `version`")},
      {"url and sha256 missing", R"({"version":"17"})", FailsWith("missing field `url`")},
      {"sha256 missing", R"({"version":"17","url":"u"})", FailsWith("missing field `sha256`")},
      {"version a number", R"({"version":17,"url":"u","sha256":"h"})", FailsWithText("at field `version`")},
      {"signature a number", R"({"version":"17","url":"u","sha256":"h","signature":1})",
       FailsWithText("at field `signature`")},
      {"a key twice", R"({"version":"17","url":"u","sha256":"h","sha256":"i"})", FailsWith("duplicate field `sha256`")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(RuntimeRequest::parse(c.text), c.expected) << c.what;
  }
}

TEST(ArtifactRequestReader, RefusesInTableOrder) {
  const ReaderCase<ArtifactRequest> cases[] = {
      {"all there", R"({"platform":"p","fileName":"a.apk","directory":"/d","url":"u","sha256":"h","signature":"s"})",
       IsOk()},
      {"signature absent", R"({"platform":"p","fileName":"a.apk","directory":"/d","url":"u","sha256":"h"})", IsOk()},
      {"nothing", R"({})", FailsWith("missing field `platform`")},
      {"fileName before directory", R"({"platform":"p","url":"u"})", FailsWith("missing field `fileName`")},
      {"directory before url", R"({"platform":"p","fileName":"a","url":"u","sha256":"h"})",
       FailsWith("missing field `directory`")},
      {"url before sha256", R"({"platform":"p","fileName":"a","directory":"/d"})", FailsWith("missing field `url`")},
      {"sha256 last", R"({"platform":"p","fileName":"a","directory":"/d","url":"u"})",
       FailsWith("missing field `sha256`")},
      {"fileName a number", R"({"platform":"p","fileName":7,"directory":"/d","url":"u","sha256":"h"})",
       FailsWith("invalid type: integer `7`, expected a string at field `fileName`")},
      {"platform null", R"({"platform":null,"fileName":"a","directory":"/d","url":"u","sha256":"h"})",
       FailsWith("invalid type: null, expected a string at field `platform`")},
      {"a key twice", R"({"platform":"p","platform":"q","fileName":"a","directory":"/d","url":"u","sha256":"h"})",
       FailsWith("duplicate field `platform`")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ArtifactRequest::parse(c.text), c.expected) << c.what;
  }
}

TEST(RecordWriters, WriteEveryKeyInOrderWithNullForNoValue) {
  using commands::DownloadProgress;
  using commands::LocalApp;
  using commands::LocalRuntime;
  using commands::SavedArtifact;
  const supervise::ProcessInfo running{4242, "2026-01-02T03:04:05+00:00", std::nullopt};
  const struct {
    const char* what;
    util::json::Json written;
    const char* expected;
  } cases[] = {
      {"unsigned download", SavedArtifact{"/d/app-1.apk", "app-1.apk", false}.to_json(),
       R"({"path":"/d/app-1.apk","fileName":"app-1.apk","signed":false})"},
      {"progress without a size", DownloadProgress{"pelto-sarn", 262144, std::nullopt}.to_json(),
       R"({"platform":"pelto-sarn","downloaded":262144,"total":null})"},
      {"progress with a size", DownloadProgress{"pelto-node", 1, 18446744073709551615ULL}.to_json(),
       R"({"platform":"pelto-node","downloaded":1,"total":18446744073709551615})"},
      {"an app not running", LocalApp{"pelto-sarn", "1.0.0", std::nullopt, "2026-01-01T00:00:00+00:00", {}}.to_json(),
       R"({"platform":"pelto-sarn","version":"1.0.0","releaseId":null,"installedAt":"2026-01-01T00:00:00+00:00","running":null})"},
      {"an app running", LocalApp{"pelto-sarn", "1.0.0", "rel-1", std::nullopt, running}.to_json(),
       R"({"platform":"pelto-sarn","version":"1.0.0","releaseId":"rel-1","installedAt":null,"running":{"pid":4242,"startedAt":"2026-01-02T03:04:05+00:00","url":null}})"},
      {"a runtime not installed", LocalRuntime{"pelto-node", std::nullopt}.to_json(),
       R"({"platform":"pelto-node","version":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::json::compact(c.written), c.expected) << c.what;
  }
  EXPECT_EQ(SavedArtifact({"/p", "p", true}).body(), R"({"path":"/p","fileName":"p","signed":true})");
}

TEST(RecordWriters, AnAppSettingIsTheFieldThenItsValue) {
  const auto fields = install::env_schema::schema_of("pelto-sarn");
  ASSERT_EQ(fields.size(), 3U);
  const commands::AppSetting choice{fields[1], "production"};
  EXPECT_EQ(util::json::compact(choice.to_json()),
            R"({"key":"NODE_ENV","label":"Ambiente","help":"Numa loja em operação, use production.",)"
            R"("default":"development","kind":"choice","options":["development","production","test"],)"
            R"("value":"production"})");
  const commands::AppSetting number{fields[0], ""};
  EXPECT_EQ(util::json::compact(number.to_json()).substr(0, 24), R"({"key":"PORT","label":"P)");
  EXPECT_THAT(util::json::compact(number.to_json()), testing::EndsWith(R"("kind":"number","value":""})"));
}

}  // namespace
