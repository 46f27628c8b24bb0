#include "error_monitoring/dsn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace error_monitoring {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(Dsn, FromBase) {
  struct Case {
    const char* proves;
    const char* base;
    std::optional<std::string> dsn;
  };
  const Case cases[] = {
      {"an origin", "https://api.example.com", "https://0123456789abcdef0123456789abcdef@api.example.com/9"},
      {"trailing slashes go", "https://api.example.com///",
       "https://0123456789abcdef0123456789abcdef@api.example.com/9"},
      {"a path stays", "https://api.example.com/relay/",
       "https://0123456789abcdef0123456789abcdef@api.example.com/relay/9"},
      {"a port stays", "http://127.0.0.1:8787", "http://0123456789abcdef0123456789abcdef@127.0.0.1:8787/9"},
      {"only slashes after the scheme still give a text", "https:///", "https://0123456789abcdef0123456789abcdef@/9"},
      {"no scheme separator", "api.example.com", std::nullopt},
      {"nothing after the scheme", "https://", std::nullopt},
      {"empty: reporting off", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dsn_text(c.base, kKey), c.dsn) << c.proves;
  }
}

TEST(Dsn, EnvelopeUrl) {
  const std::string expected =
      "https://api.example.com/api/9/envelope/?sentry_key=0123456789abcdef0123456789abcdef&sentry_version=7";
  EXPECT_EQ(envelope_url("https://api.example.com", kKey), expected);
  EXPECT_EQ(envelope_url("https://api.example.com//", kKey), expected) << "trailing slashes go";
  EXPECT_EQ(
      envelope_url("https://api.example.com/relay", kKey),
      "https://api.example.com/relay/api/9/envelope/?sentry_key=0123456789abcdef0123456789abcdef&sentry_version=7")
      << "a path stays";
}

TEST(Dsn, Parse) {
  const auto dsn = parse_dsn("https://abc@api.example.com:8443/relay/9");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->scheme, "https");
  EXPECT_EQ(dsn->public_key, "abc");
  EXPECT_EQ(dsn->host, "api.example.com:8443/relay");
  EXPECT_EQ(dsn->project, 9U);

  struct Case {
    const char* proves;
    const char* text;
  };
  const Case refused[] = {
      {"no host (a base of slashes)", "https://abc@/9"},
      {"no host before a path", "https://abc@/relay/9"},
      {"a scheme other than http and https", "ftp://abc@host/9"},
      {"no key", "https://@host/9"},
      {"no user part", "https://host/9"},
      {"a key with a password", "https://abc:secret@host/9"},
      {"no project", "https://abc@host"},
      {"a project that is not a number", "https://abc@host/nine"},
      {"a signed project", "https://abc@host/+9"},
      {"a project beyond 32 bits", "https://abc@host/4294967296"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(parse_dsn(c.text)) << c.proves;
  }
}

}  // namespace
}  // namespace error_monitoring
