// The real program driven through WebDriver (Debian's WebKitWebDriver), as end-to-end tests of
// the UI do: the embedded pages, the bridge, the permission set and the navigation rule.
#include "support/gui/webdriver.h"
#include "support/gui/child.h"
#include "support/http_server.h"
#include "support/loopback_client.h"
#include "support/matchers.h"
#include "support/node_app.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/http.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

namespace {

namespace fs = std::filesystem;
using Json = util::json::Json;
using testing_support::eventually;
using testing_support::IsOk;
using testing_support::TempDir;
using testing_support::WebDriver;

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

// Calls the bridge from the page; gives {"ok": value} or {"err": text}.
constexpr const char* kInvoke = R"JS(
  const done = arguments[arguments.length - 1];
  window.__PELTO__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err }));
)JS";

// The process that owns `name` on the session bus, if any.
std::optional<pid_t> bus_name_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(testing_support::patient_ms(std::chrono::seconds(5))), nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

class DrivenLauncher : public testing::Test {
 protected:
  DrivenLauncher() { fs::create_directory(home_.path() / ".config"); }

  // The driver does not always end the program it started (a session that never opened, one
  // left waiting on a navigation); end it here, by its process id, before the next test starts
  // the program again, which would otherwise hand over to it.
  void TearDown() override {
    const auto gone = [] { return !bus_name_owner("com.usepelto.launcher"); };
    if (eventually(gone, std::chrono::seconds(2))) {
      return;
    }
    if (const auto left = bus_name_owner("com.usepelto.launcher")) {
      ::kill(*left, SIGKILL);
    }
    EXPECT_TRUE(eventually(gone)) << "the program of this test still holds its name on the session bus";
  }

  testing_support::Child::Env env(bool automation) const {
    testing_support::Child::Env env{
        {"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
    env.emplace_back("PELTO_TEST_AUTOMATION", automation ? std::optional<std::string>("1") : std::nullopt);
    return env;
  }

  Json invoke(WebDriver& driver, const std::string& command, const Json& args = Json::object()) {
    auto answer = driver.execute_async(kInvoke, Json::array({command, args}));
    EXPECT_THAT(answer, IsOk());
    return answer ? *answer : Json(nullptr);
  }

  TempDir home_;
};

TEST_F(DrivenLauncher, ServesTheEmbeddedUiAndAnswersWithinThePermissionSet) {
  WebDriver driver(env(true), home_.path() / "driver.out");
  auto session = driver.start_session(PELTO_LAUNCHER_BINARY);
  ASSERT_THAT(session, IsOk()) << testing_support::read_text(home_.path() / "driver.out");
  EXPECT_EQ(driver.title(), "Pelto Suite");
  EXPECT_EQ(driver.url(), "pelto://localhost/index.html");

  EXPECT_EQ(invoke(driver, "plugin:app|version"), Json({{"ok", "1.5.3"}}));
  EXPECT_EQ(invoke(driver, "plugin:app|name"), Json({{"ok", "Pelto Launcher"}}));
  EXPECT_EQ(invoke(driver, "plugin:app|identifier"), Json({{"ok", "com.usepelto.launcher"}}));
  for (const char* refused : {"plugin:process|exit", "plugin:dialog|message", "plugin:dialog|save",
                              "plugin:autostart|is_enabled", "plugin:autostart|disable", "plugin:opener|open_path"}) {
    EXPECT_EQ(invoke(driver, refused), Json({{"err", std::string("operação não permitida: ") + refused}}));
  }
  EXPECT_EQ(invoke(driver, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            Json({{"err", "endereço não permitido: file:///etc/passwd"}}));

  // Every file of the embedded folder, fetched from the page, equals the file byte for byte.
  const fs::path folder = PELTO_EMBEDDED_UI_DIR;
  std::size_t checked = 0;
  for (const auto& file : fs::recursive_directory_iterator(folder)) {
    if (!file.is_regular_file()) {
      continue;
    }
    const std::string path = "/" + fs::relative(file.path(), folder).generic_string();
    auto fetched = driver.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      fetch(arguments[0]).then((r) => r.arrayBuffer()).then((buffer) => {
        let text = '';
        const bytes = new Uint8Array(buffer);
        for (let i = 0; i < bytes.length; i += 1) text += String.fromCharCode(bytes[i]);
        done(btoa(text));
      }, (error) => done('error: ' + error));
    )JS",
                                        Json::array({path}));
    ASSERT_THAT(fetched, IsOk()) << path;
    EXPECT_EQ(base64_decode(fetched->get<std::string>()), util::read_file(file.path()).value_or("?")) << path;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST_F(DrivenLauncher, NeverNavigatesAwayFromItsPages) {
  testing_support::HttpServer outside;
  outside.answer("/fora", 200, "<title>fora</title>");
  WebDriver driver(env(true), home_.path() / "driver.out");
  ASSERT_TRUE(driver.start_session(PELTO_LAUNCHER_BINARY));
  // The driver waits for a load that never comes, and so does every later command that finds
  // the navigation still waiting for the program's answer. With a short page-load limit they
  // fail soon instead: once one goes through, the program has settled the navigation.
  ASSERT_TRUE(driver.set_page_load_timeout(std::chrono::seconds(2)));
  static_cast<void>(driver.navigate(outside.url("/fora")));
  ASSERT_TRUE(eventually([&] { return driver.url().has_value(); }));
  // The page navigates on its own, then makes a synchronous request of its own pages: the
  // program takes that request after the navigation's policy question, which it has answered
  // by then. A navigation it let through is under way when the next script runs.
  const auto asked = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    location.href = arguments[0];
    setTimeout(() => {
      const request = new XMLHttpRequest();
      request.open('GET', '/', false);
      request.send();
      done(request.status);
    }, 0);
  )JS",
                                          Json::array({outside.url("/fora")}));
  ASSERT_THAT(asked, IsOk());
  EXPECT_EQ(*asked, 200);
  EXPECT_EQ(driver.execute("return location.href;"), Json("pelto://localhost/index.html"));
  EXPECT_EQ(driver.url(), "pelto://localhost/index.html");
  EXPECT_EQ(driver.title(), "Pelto Suite");
  EXPECT_TRUE(outside.requests().empty());
}

TEST_F(DrivenLauncher, WithoutTheTestSwitchNothingCanAttach) {
  WebDriver driver(env(false), home_.path() / "driver.out");
  auto session = driver.start_session(PELTO_LAUNCHER_BINARY, {}, std::chrono::seconds(8));
  EXPECT_FALSE(session);
}

// The program as a release build links it has no test switch: the variable changes nothing.
TEST_F(DrivenLauncher, AReleaseBuildIgnoresTheTestSwitch) {
  WebDriver driver(env(true), home_.path() / "driver.out");
  auto session = driver.start_session(PELTO_LAUNCHER_RELEASE_SWITCHES_BINARY, {}, std::chrono::seconds(8));
  EXPECT_FALSE(session);
}

// WebKit's inspector, through which WebDriver drives the window, listens at the address that
// WEBKIT_INSPECTOR_SERVER names only in a test build asked for automation. Anywhere else the
// address stays closed, so that no other user of the machine can attach to the signed-in
// window and read its session.
TEST_F(DrivenLauncher, OnlyATestBuildAskedForAutomationOpensTheInspector) {
  struct Case {
    const char* name;
    const char* binary;
    bool automation;
    bool opens;
  };
  const Case cases[] = {
      {"test build, asked", PELTO_LAUNCHER_BINARY, true, true},
      {"test build, not asked", PELTO_LAUNCHER_BINARY, false, false},
      {"release build, asked", PELTO_LAUNCHER_RELEASE_SWITCHES_BINARY, true, false},
  };
  const fs::path api_file = home_.path() / ".local/share/pelto/local-api.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = testing_support::free_port();
    auto environment = env(c.automation);
    environment.emplace_back("WEBKIT_INSPECTOR_SERVER", fmt::format("127.0.0.1:{}", port));
    fs::remove(api_file);
    testing_support::Child program({c.binary}, environment, home_.path() / "program.log");
    // The start-up hook writes the local API's file once the window and its web view exist:
    // an inspector the web view was asked for listens by then.
    ASSERT_TRUE(eventually([&] { return fs::exists(api_file); }))
        << testing_support::read_text(home_.path() / "program.log");
    EXPECT_EQ(testing_support::RawConnection(port).connected(), c.opens);
    program.kill_now();
    ASSERT_TRUE(eventually([] { return !bus_name_owner("com.usepelto.launcher"); }));
  }
}

TEST_F(DrivenLauncher, TheConnectorsDriverRequestReachesThePageOnce) {
  WebDriver driver(env(true), home_.path() / "driver.out");
  ASSERT_TRUE(driver.start_session(PELTO_LAUNCHER_BINARY));
  ASSERT_TRUE(driver.execute(R"JS(
    window.received = [];
    window.__PELTO__.listen('driver:ensure', (payload) => window.received.push(JSON.stringify(payload)));
  )JS"));
  const fs::path api_file = home_.path() / ".local/share/pelto/local-api.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(api_file); }));
  const auto api = util::json::read_object_file(api_file);
  ASSERT_TRUE(api);
  const auto ensure = [&](const std::string& package) {
    util::http::Request request;
    request.method = "POST";
    request.url = (*api)["url"].get<std::string>() + "/drivers/ensure";
    request.headers = {"Authorization: Bearer " + (*api)["token"].get<std::string>(), "Content-Type: application/json"};
    request.body = R"({"package": ")" + package + R"(", "target": "linux-x64"})";
    request.options.loopback = true;
    request.options.total_timeout = testing_support::patient(testing_support::kPatience);
    const auto answer = util::http::request(request);
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(answer->body, R"({"status":"downloading"})");
  };
  ensure("impressora-elgin@1.2.0");
  ensure("impressora-elgin@1.2.0");
  // A request for another package afterwards: its event reaches the page after any that the
  // second request could have sent.
  ensure("balanca-toledo@3.0.0");
  auto received = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const look = () => {
      if (window.received.some((payload) => payload.includes(arguments[0]))) {
        done(window.received);
      } else {
        setTimeout(look, 20);
      }
    };
    look();
  )JS",
                                       Json::array({"balanca-toledo@3.0.0"}));
  ASSERT_THAT(received, IsOk());
  EXPECT_EQ(*received, Json::array({R"({"package":"impressora-elgin@1.2.0","target":"linux-x64"})",
                                    R"({"package":"balanca-toledo@3.0.0","target":"linux-x64"})"}));
}

}  // namespace
