/*
 * Checks how the program finds and talks to the bravik connector on this machine: the data folder
 * comes from the environment, the port from local-api.json in it, and then health and shutdown
 * requests go to that port. The first tests set environment variables and files only; the
 * Connector fixture adds a real loopback server and writes its port where the program looks. The
 * environment and the port file must be set before a call, as the tests change them between calls
 * and expect the new values to count. Failures have to come back as nullopt or false, not as
 * exceptions.
 */
#include "services/bravik.h"

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testing_support::HttpServer;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using namespace std::chrono_literals;

// For a connector that must run out of time: short enough for the tests, where the program
// waits `bravik::kRequestTimeout`.
constexpr auto kShort = 300ms;

// For a connector that answers: long enough for a loaded machine.
std::chrono::milliseconds answering() { return testing_support::patient(testing_support::kPatience); }

// XDG_DATA_HOME wins whenever it is not empty; otherwise .local/share under HOME is used. An empty
// variable counts the same as an unset one, which is why two empty values give no folder instead
// of a relative path.
TEST(DataDir, PrefersXdgDataHomeThenHome) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME set", "/xdg", "/home/ana", fs::path("/xdg/pelto-bravik")},
      {"XDG_DATA_HOME empty falls back to HOME", "", "/home/ana", fs::path("/home/ana/.local/share/pelto-bravik")},
      {"XDG_DATA_HOME unset", nullptr, "/home/ana", fs::path("/home/ana/.local/share/pelto-bravik")},
      {"XDG_DATA_HOME set without HOME", "/xdg", nullptr, fs::path("/xdg/pelto-bravik")},
      {"neither", nullptr, nullptr, std::nullopt},
      {"empty XDG_DATA_HOME and empty HOME", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A null value stands for an unset variable. Both guards live for one round, so no case sees
    // the values of the case before.
    const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(bravik::data_dir(), c.expected) << c.name;
  }
}

// A port counts only if it is written as a JSON integer from 1 to 65535. Anything else, a broken
// or missing file included, falls back to port 5000 without an error.
TEST(BaseUrl, TakesAUsablePortFromTheConnectorsFile) {
  TempDir xdg;
  const ScopedEnv xdg_env("XDG_DATA_HOME", xdg.path().c_str());
  const fs::path folder = xdg.path() / "pelto-bravik";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::string expected;
  };
  // The form of the number matters, not just its value: 8123.0 and 8e3 are whole numbers but are
  // refused like 8123.5. The ends of the range are taken, with 1 and 65535 accepted and 0 and
  // 70000 not.
  const Case cases[] = {
      {"port 8123", R"({"port": 8123, "other": "x"})", "http://127.0.0.1:8123"},
      {"lowest port", R"({"port":1})", "http://127.0.0.1:1"},
      {"highest port", R"({"port":65535})", "http://127.0.0.1:65535"},
      {"port 0", R"({"port":0})", "http://127.0.0.1:5000"},
      {"port 70000", R"({"port":70000})", "http://127.0.0.1:5000"},
      {"negative", R"({"port":-1})", "http://127.0.0.1:5000"},
      {"fraction", R"({"port":8123.5})", "http://127.0.0.1:5000"},
      {"fraction of zero", R"({"port":8123.0})", "http://127.0.0.1:5000"},
      {"exponent", R"({"port":8e3})", "http://127.0.0.1:5000"},
      {"string", R"({"port":"8123"})", "http://127.0.0.1:5000"},
      {"null", R"({"port":null})", "http://127.0.0.1:5000"},
      {"key missing", R"({"porta":8123})", "http://127.0.0.1:5000"},
      {"not an object", "[8123]", "http://127.0.0.1:5000"},
      {"not JSON", "port=8123", "http://127.0.0.1:5000"},
      {"empty file", "", "http://127.0.0.1:5000"},
      {"no file", std::nullopt, "http://127.0.0.1:5000"},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous round, so the case without a file really has none. Removing
    // a file that is not there is no error for fs::remove.
    fs::remove(folder / "local-api.json");
    if (c.file) {
      util::write_file(folder / "local-api.json", *c.file).value();
    }
    EXPECT_EQ(bravik::base_url(), c.expected) << c.name;
  }
}

// With neither variable there is no folder to look in, and the address must still be usable.
TEST(BaseUrl, UsesTheDefaultPortWithoutADataFolder) {
  const ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  const ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(bravik::base_url(), "http://127.0.0.1:5000");
}

// The second value would be missed if the port were cached: the connector may come back on another
// port while the program keeps running. This test also takes the HOME route to the file, where the
// table above uses XDG_DATA_HOME.
TEST(BaseUrl, ReadsTheFileAgainOnEveryCall) {
  TempDir home;
  const ScopedEnv xdg("XDG_DATA_HOME", "");
  const ScopedEnv home_env("HOME", home.path().c_str());
  const fs::path folder = home.path() / ".local/share/pelto-bravik";
  fs::create_directories(folder);
  util::write_file(folder / "local-api.json", R"({"port":6001})").value();
  EXPECT_EQ(bravik::base_url(), "http://127.0.0.1:6001");
  util::write_file(folder / "local-api.json", R"({"port":6002})").value();
  EXPECT_EQ(bravik::base_url(), "http://127.0.0.1:6002");
}

// A connector on loopback: a real HTTP server whose port stands in the connector's
// `local-api.json` of a temporary data folder that XDG_DATA_HOME points at.
class Connector : public testing::Test {
 protected:
  // Runs before each test of the fixture. A test may write the file again to point the program at
  // another port.
  void SetUp() override {
    fs::create_directories(folder_);
    util::write_file(folder_ / "local-api.json", fmt::format(R"({{"port": {}}})", server_.port())).value();
  }

  // Members are built in this order, and xdg_env_ and folder_ both take their path from xdg_, so
  // it has to stand before them.
  HttpServer server_;
  TempDir xdg_;
  const ScopedEnv xdg_env_{"XDG_DATA_HOME", xdg_.path().c_str()};
  const fs::path folder_ = xdg_.path() / "pelto-bravik";
};

using Health = Connector;

// The alias above gives these tests a suite name of their own on the same fixture; it is a
// different type from bravik::Health, the parsed answer.
TEST_F(Health, ReadsTheAnswerOrNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<bravik::Health> expected;
  };
  // Status is required and must be a string. Version and busy may be absent, giving "" and false,
  // but if present they need the right type: a null busy voids the whole answer instead of
  // counting as false. The HTTP status comes first, so a 503 with a good body gives nothing, while
  // 202 is as good as 200. Only the top-level busy counts, not the one inside printers.
  const Case cases[] = {
      {"ok", 200, R"({"status":"ok","version":"2.4.1","busy":false})", bravik::Health{"ok", "2.4.1", false}},
      {"busy", 200, R"({"status":"ok","version":"2.4.1","busy":true})", bravik::Health{"ok", "2.4.1", true}},
      {"only status", 200, R"({"status":"ok"})", bravik::Health{"ok", "", false}},
      {"other keys ignored", 200, R"({"uptime":12,"status":"degraded","printers":[{"busy":true}]})",
       bravik::Health{"degraded", "", false}},
      {"another 2xx status", 202, R"({"status":"ok","busy":true})", bravik::Health{"ok", "", true}},
      {"503 with a health body", 503, R"({"status":"ok"})", std::nullopt},
      {"404", 404, R"({"status":"ok"})", std::nullopt},
      {"no status", 200, R"({"version":"2.4.1","busy":false})", std::nullopt},
      {"status not a string", 200, R"({"status":1})", std::nullopt},
      {"busy not a boolean", 200, R"({"status":"ok","busy":"true"})", std::nullopt},
      {"busy null", 200, R"({"status":"ok","busy":null})", std::nullopt},
      {"version not a string", 200, R"({"status":"ok","version":2})", std::nullopt},
      {"status given twice", 200, R"({"status":"ok","status":"ok"})", std::nullopt},
      {"array", 200, R"([{"status":"ok"}])", std::nullopt},
      {"not JSON", 200, "ok", std::nullopt},
      {"text after the value", 200, R"({"status":"ok"} x)", std::nullopt},
      {"empty body", 200, "", std::nullopt},
      {"not UTF-8", 200, "{\"status\":\"o\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    // The route is set anew in each round, since the handler holds a reference to the current
    // case.
    server_.route("GET", "/health", [&c](const httplib::Request&, httplib::Response& response) {
      response.status = c.status;
      response.set_content(c.body, "application/json");
    });
    EXPECT_EQ(bravik::health(answering()), c.expected) << c.name;
  }
}

TEST_F(Health, ASilentOrAbsentConnectorGivesNothing) {
  server_.stall("/health");
  EXPECT_EQ(bravik::health(kShort), std::nullopt) << "silent";
  // Shows that the request did reach the server, so the empty result above came from waiting and
  // not from a failed connection.
  EXPECT_TRUE(server_.wait_for_hits("/health", 1, testing_support::kPatience));

  // A body that starts but never ends runs out of time as well.
  server_.stall_after("/health", R"({"status":)", 100);
  EXPECT_EQ(bravik::health(kShort), std::nullopt) << "body cut short";

  // Nobody listens on the port the file names.
  util::write_file(folder_ / "local-api.json", R"({"port": 1})").value();
  // The changed port takes effect because the file is read again for this call.
  EXPECT_EQ(bravik::health(kShort), std::nullopt) << "connection refused";
}

// The target would give a valid answer, so following the redirect would show up both as a value
// and as a hit on /elsewhere.
TEST_F(Health, FollowsNoRedirect) {
  server_.redirect("/health", "/elsewhere", 307);
  server_.serve("/elsewhere", R"({"status":"ok"})");
  EXPECT_EQ(bravik::health(answering()), std::nullopt);
  EXPECT_EQ(server_.hits("/elsewhere"), 0);
}

using Shutdown = Connector;

// The token file has blanks in front and a newline behind, and neither may reach the header. The
// result depends on the status alone: 2xx is true, and the rest, the redirect included, is false.
TEST_F(Shutdown, SendsTheTrimmedAdminTokenAndReadsTheStatus) {
  util::write_file(folder_ / "admin.token", "  s3cr3t-admin-token\n").value();
  struct Case {
    int status;
    bool expected;
  };
  const Case cases[] = {{200, true}, {204, true}, {202, true}, {401, false}, {404, false}, {500, false}, {307, false}};
  for (const auto& c : cases) {
    server_.route("POST", "/admin/shutdown", [&c](const httplib::Request&, httplib::Response& response) {
      response.status = c.status;
      // Without a Location there would be nothing to follow, and the 307 case would prove nothing
      // about redirects.
      if (c.status == 307) {
        response.set_header("Location", "/elsewhere");
      }
    });
    EXPECT_EQ(bravik::request_shutdown(answering()), c.expected) << c.status;
  }
  const auto requests = server_.requests();
  // Seven cases must leave seven requests; a followed redirect would add an eighth.
  ASSERT_EQ(requests.size(), std::size(cases)) << "one request each, no redirect followed";
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/admin/shutdown");
    EXPECT_EQ(request.body, "");
    // The headers form a multimap, so looking up one value would hide a header sent twice. The
    // range must hold exactly one entry before it is read.
    const auto authorization = request.headers.equal_range("Authorization");
    ASSERT_EQ(std::distance(authorization.first, authorization.second), 1);
    EXPECT_EQ(authorization.first->second, "Bearer s3cr3t-admin-token");
  }
}

// The port file is valid and the route would answer 200, so a request sent without a token would
// return true and be recorded. Each of the three calls must stop before that.
TEST_F(Shutdown, SendsNothingWithoutAToken) {
  server_.answer("/admin/shutdown", 200);
  EXPECT_FALSE(bravik::request_shutdown()) << "no admin.token";
  // A folder under the token's name makes the path exist but reading it fail, which is a different
  // way to fail than a missing file.
  fs::create_directory(folder_ / "admin.token");
  EXPECT_FALSE(bravik::request_shutdown()) << "admin.token unreadable";
  {
    // These guards hide the fixture's XDG_DATA_HOME for this block only.
    const ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    const ScopedEnv no_home("HOME", nullptr);
    EXPECT_FALSE(bravik::request_shutdown()) << "no data folder";
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Shutdown, ASilentConnectorMeansNo) {
  util::write_file(folder_ / "admin.token", "t").value();
  server_.stall("/admin/shutdown");
  EXPECT_FALSE(bravik::request_shutdown(kShort));
  // The client may give up before the server has even read the request.
  EXPECT_TRUE(server_.wait_for_hits("/admin/shutdown", 1, testing_support::kPatience));
  // Running out of time must not lead to a second attempt.
  EXPECT_EQ(server_.hits("/admin/shutdown"), 1);
}

// Loopback requests have to go straight to the connector even when the environment names a proxy,
// since the shutdown request carries the admin token.
TEST_F(Connector, RequestsNeverGoThroughAProxy) {
  util::write_file(folder_ / "admin.token", "s3cr3t-admin-token").value();
  server_.answer("/admin/shutdown", 200);
  server_.serve("/health", R"({"status":"ok"})");
  HttpServer proxy;
  // The proxy gives a valid answer with another status text, so a detour would show in the result
  // as well as in the proxy's request list.
  proxy.answer("/health", 200, R"({"status":"via proxy"})");
  const std::string proxy_url = proxy.url("");
  const ScopedEnv a("http_proxy", proxy_url.c_str());
  const ScopedEnv b("HTTP_PROXY", proxy_url.c_str());
  const ScopedEnv c("ALL_PROXY", proxy_url.c_str());
  const ScopedEnv d("all_proxy", proxy_url.c_str());
  // Both exemption variables are cleared, because an inherited one naming loopback would keep
  // requests off the proxy and let the test pass for the wrong reason.
  const ScopedEnv e("no_proxy", nullptr);
  const ScopedEnv f("NO_PROXY", nullptr);

  EXPECT_EQ(bravik::health(answering()), (bravik::Health{"ok", "", false}));
  EXPECT_TRUE(bravik::request_shutdown(answering()));
  EXPECT_TRUE(proxy.requests().empty()) << "the admin token reached the proxy";
  // The hits on the connector confirm that both requests were really sent, so the empty proxy list
  // means something.
  EXPECT_EQ(server_.hits("/health"), 1);
  EXPECT_EQ(server_.hits("/admin/shutdown"), 1);
}

}  // namespace
