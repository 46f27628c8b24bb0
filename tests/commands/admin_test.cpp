// The first-administrator bootstrap against a loopback stand-in for the store-server app.

#include "commands/admin.h"

#include "support/commands.h"
#include "support/http_server.h"
#include "support/node_app.h"
#include "util/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing_support::CommandHome;
using testing_support::HttpServer;
using testing_support::shown;

// Writes `line` as the whole .env, so a row can hold another key or a broken port. A failing
// ASSERT leaves just this helper; the calling test goes on.
void write_port(const CommandHome& home, std::string_view line) {
  const fs::path env = home.suite().app_env_file("pelto-sarn");
  fs::create_directories(env.parent_path());
  ASSERT_TRUE(util::write_file(env, std::string(line) + "\n", 0600).has_value());
}

TEST(SarnBaseUrl, TakesThePortOfTheEnvFileOr8080) {
  // The value is trimmed and may carry a plus sign, but must then be a whole number that fits a
  // port: 65535 passes, while 70000, -1 and 3001x fall back to 8080. The key is case-sensitive, so
  // `port=3001` is ignored.
  const struct {
    const char* line;  // nullptr: no .env at all
    const char* url;
  } cases[] = {
      {nullptr, "http://127.0.0.1:8080"},      {"OUTRA=1", "http://127.0.0.1:8080"},
      {"PORT=3001", "http://127.0.0.1:3001"},  {"PORT=  3001  ", "http://127.0.0.1:3001"},
      {"PORT=+3001", "http://127.0.0.1:3001"}, {"PORT=65535", "http://127.0.0.1:65535"},
      {"PORT=abc", "http://127.0.0.1:8080"},   {"PORT=-1", "http://127.0.0.1:8080"},
      {"PORT=70000", "http://127.0.0.1:8080"}, {"PORT=", "http://127.0.0.1:8080"},
      {"PORT=3001x", "http://127.0.0.1:8080"}, {"port=3001", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    // A new home for each row, so that no .env from an earlier row is left behind.
    const CommandHome home;
    if (c.line != nullptr) {
      write_port(home, c.line);
    }
    EXPECT_EQ(commands::sarn_base_url(home.suite()), c.url) << (c.line ? c.line : "(no .env)");
  }
}

// Runs both commands against a loopback server that they find the normal way, through the PORT
// line in the .env. A test sets the server's answer first and then calls `can` or `create`.
class Bootstrap : public testing::Test {
 protected:
  void SetUp() override { write_port(home_, fmt::format("PORT={}", server_.port())); }

  // `shown` gives the answer as JSON text and marks an error with a leading "!", so one string
  // comparison tells "false" from a failure.
  std::string can() const { return shown(home_.run("can_create_admin")); }
  std::string create() const { return shown(home_.run("create_admin")); }

  // The handler runs after this method has returned, so it holds its own copies of status and
  // body. Calling this again replaces the earlier answer, which the loops over cases depend on.
  void get_answers(int status, std::string body) {
    server_.route("GET", "/auth/bootstrap-admin", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // Bound to POST alone, so a command that used the wrong method would not get this answer.
  void post_answers(int status, std::string body) {
    server_.route("POST", "/auth/bootstrap-admin", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  CommandHome home_;
  HttpServer server_;
};

TEST_F(Bootstrap, CanCreateAdminIsTrueOnlyForA2xxWithABooleanAvailable) {
  // Any 2xx status will do, as 202 shows, but the body must be valid JSON to its end and hold a
  // real boolean: the string "true" and trailing text both count as no. A bad answer yields
  // "false" and not an error.
  const struct {
    int status;
    const char* body;
    const char* answer;
  } cases[] = {
      {200, R"({"available":true,"users":0})", "true"},
      {200, R"({"available":false})", "false"},
      {202, R"({"available":true})", "true"},
      {200, R"({"available":"true"})", "false"},
      {200, R"({"disponivel":true})", "false"},
      {200, R"({"available":true} lixo)", "false"},
      {200, R"(não é json)", "false"},
      {404, R"({"available":true})", "false"},
      {500, R"({"available":true})", "false"},
  };
  for (const auto& c : cases) {
    get_answers(c.status, c.body);
    EXPECT_EQ(can(), c.answer) << c.status << " " << c.body;
  }
  EXPECT_THAT(home_.log_lines(), IsEmpty());
  // Asking must not create anything, so each request seen has to be a GET.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/auth/bootstrap-admin");
  }
}

TEST_F(Bootstrap, CreateAdminAnswersTheCredentialsAndLogsOnlyTheUserName) {
  // Keys in another order plus an extra one: the answer below must be rebuilt from the two known
  // fields, not passed through.
  post_answers(201, R"({"pin":"482913","extra":[1],"username":"gerente"})");
  EXPECT_EQ(create(), R"({"username":"gerente","pin":"482913"})");
  EXPECT_THAT(home_.log_lines(), ElementsAre("create_admin: administrador 'gerente' criado"));
  // The PIN is a credential, so the raw log file is searched for it as well, beyond the parsed
  // lines.
  EXPECT_THAT(testing_support::read_text(home_.suite().launcher_log()), Not(HasSubstr("482913")));
  // One request shows that the creation is not repeated; the assertion also guards the indexing
  // below.
  ASSERT_EQ(server_.requests().size(), 1U);
  EXPECT_EQ(server_.requests()[0].method, "POST");
  EXPECT_EQ(server_.requests()[0].body, "");
}

TEST_F(Bootstrap, CreateAdminFailuresAreItsOwnTextsAndLogNothing) {
  // The status is judged before the body: the 409 row has usable credentials and still fails. With
  // a 2xx status both fields must be strings, and a repeated "pin" key is refused instead of
  // letting one of them win.
  const struct {
    int status;
    const char* body;
    const char* answer;
  } cases[] = {
      {409, R"({"username":"a","pin":"1"})",
       "!Esta instalação já tem usuário. O primeiro administrador só se cria uma vez."},
      {500, "erro", "!O pelto-sarn respondeu 500."},
      {404, "", "!O pelto-sarn respondeu 404."},
      {200, R"({"username":"gerente"})", "!Resposta inesperada do pelto-sarn."},
      {200, R"({"username":"gerente","pin":4821})", "!Resposta inesperada do pelto-sarn."},
      {200, R"({"username":"gerente","pin":"4821","pin":"1"})", "!Resposta inesperada do pelto-sarn."},
      {200, "[]", "!Resposta inesperada do pelto-sarn."},
  };
  for (const auto& c : cases) {
    post_answers(c.status, c.body);
    const std::string answer = create();
    EXPECT_EQ(answer, c.answer) << c.status << " " << c.body;
    // The error must not quote the body, since some of these bodies contain a PIN.
    EXPECT_THAT(answer, Not(HasSubstr("4821")));
  }
  EXPECT_THAT(home_.log_lines(), IsEmpty());
}

TEST_F(Bootstrap, NoRedirectIsFollowedAndNoProxyIsAsked) {
  HttpServer elsewhere;
  // This answer would satisfy both commands, so a followed redirect could not go unnoticed. Status
  // 307 keeps the method, so even the POST would be sent on.
  elsewhere.route("/auth/bootstrap-admin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"available":true,"username":"x","pin":"1"})", "application/json");
  });
  server_.redirect("/auth/bootstrap-admin", elsewhere.url("/auth/bootstrap-admin"), 307);
  // The exemption variables are unset because a `no_proxy` entry for loopback would hide a client
  // that does use the proxy.
  const testing_support::ScopedEnv proxies[] = {
      {"http_proxy", "http://127.0.0.1:9"},
      {"HTTP_PROXY", "http://127.0.0.1:9"},
      {"ALL_PROXY", "http://127.0.0.1:9"},
      {"no_proxy", nullptr},
      {"NO_PROXY", nullptr},
  };
  EXPECT_EQ(can(), "false");
  EXPECT_EQ(create(), "!O pelto-sarn respondeu 307.");
  EXPECT_EQ(elsewhere.requests().size(), 0U);
  // One GET and one POST, both received directly.
  EXPECT_EQ(server_.requests().size(), 2U) << "the requests went to a proxy";
}

TEST_F(Bootstrap, AStoreServerThatIsDownOrSilentMeansNoAnswer) {
  const std::string down = "!O pelto-sarn não respondeu. Ele precisa estar em execução.";
  // First a server that takes the request but never answers, which only a timeout in the client
  // can end.
  server_.stall("/auth/bootstrap-admin");
  EXPECT_EQ(can(), "false");
  EXPECT_EQ(create(), down);

  // Then a port where nothing listens. Rewriting the .env is enough because the port is read again
  // for each command.
  write_port(home_, fmt::format("PORT={}", testing_support::free_port()));
  EXPECT_EQ(can(), "false");
  EXPECT_EQ(create(), down);
  EXPECT_THAT(home_.log_lines(), IsEmpty());
}

TEST_F(Bootstrap, WithoutHomeBothFail) {
  // `SetUp` has already written the .env, but without HOME its path cannot be formed. This is an
  // error even for `can`, which answers "false" when the server is unreachable.
  const testing_support::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(can(), "!HOME não está definida");
  EXPECT_EQ(create(), "!HOME não está definida");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
