// The session commands against gnome-keyring on a private session bus (see keyring_test.cmake),
// checked from outside with `secret-tool`.

#include "commands/session/session.h"

#include "install/process.h"
#include "support/commands.h"
#include "support/matchers.h"
#include "support/timing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::IsOk;
using testing_support::json;
using testing_support::shown;

// Runs secret-tool with `args` (and `input` on its standard input); its standard output.
std::string secret_tool(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
  install::process::RunOptions options;
  options.stdin_bytes = std::move(input);
  const auto ran = install::process::run_with_options("secret-tool", args, options, testing_support::patient_ms());
  EXPECT_THAT(ran, IsOk());
  return ran ? ran->stdout_text : std::string();
}

std::string stored() { return secret_tool({"lookup", "service", "com.usepelto.launcher", "account", "session"}); }

// How many items the keyring holds for the service and account.
int items() {
  const std::string listing =
      secret_tool({"search", "--all", "service", "com.usepelto.launcher", "account", "session"});
  const std::regex item_line("^\\[/.*\\]$", std::regex::multiline);
  return static_cast<int>(
      std::distance(std::sregex_iterator(listing.begin(), listing.end(), item_line), std::sregex_iterator()));
}

void store_outside(const std::string& secret, const std::vector<std::string>& extra_attributes = {}) {
  std::vector<std::string> args = {"store",   "--label=de fora", "service", "com.usepelto.launcher",
                                   "account", "session"};
  args.insert(args.end(), extra_attributes.begin(), extra_attributes.end());
  secret_tool(args, secret);
}

class Keyring : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_FAIL() << "no session bus: run this program through tests/support/run-with-keyring.sh";
    }
    secret_tool({"clear", "service", "com.usepelto.launcher", "account", "session"});
  }

  testing_support::CommandHome home_;
};

TEST_F(Keyring, ASavedSessionIsOneItemThatLoadsBack) {
  EXPECT_EQ(shown(home_.run("session_save", json(R"({"session":{"accessToken":"tok-a1","refreshToken":"tok-r1"}})"))),
            "null");
  EXPECT_EQ(stored(), R"({"accessToken":"tok-a1","refreshToken":"tok-r1"})");
  EXPECT_EQ(shown(home_.run("session_load")), R"({"accessToken":"tok-a1","refreshToken":"tok-r1"})");

  EXPECT_EQ(shown(home_.run("session_save", json(R"({"session":{"refreshToken":"tok-r2","accessToken":"tok-a2"}})"))),
            "null");
  EXPECT_EQ(stored(), R"({"accessToken":"tok-a2","refreshToken":"tok-r2"})");
  EXPECT_EQ(items(), 1);
  EXPECT_TRUE(home_.log_lines().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.suite().root)) << "the session commands need no data root";
}

TEST_F(Keyring, NoItemLoadsAsNullAndClearsWithoutFault) {
  EXPECT_EQ(shown(home_.run("session_load")), "null");
  EXPECT_EQ(shown(home_.run("session_clear")), "null");
  EXPECT_EQ(shown(home_.run("session_save", json(R"({"session":{"accessToken":"a","refreshToken":"r"}})"))), "null");
  EXPECT_EQ(shown(home_.run("session_clear")), "null");
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(shown(home_.run("session_load")), "null");
}

TEST_F(Keyring, ADamagedItemIsUnreadableWithoutShowingItAndStaysUntilReplaced) {
  store_outside(R"({"accessToken":"tok-QUEBRADO"})");
  const std::string missing = shown(home_.run("session_load"));
  EXPECT_EQ(missing, "!sessão ilegível: missing field `refreshToken`");

  store_outside("tok-LIXO-SEM-JSON");
  const std::string garbage = shown(home_.run("session_load"));
  EXPECT_EQ(garbage, "!sessão ilegível: JSON inválido no byte 2");
  EXPECT_THAT(garbage, Not(HasSubstr("tok-")));
  EXPECT_EQ(stored(), "tok-LIXO-SEM-JSON");

  EXPECT_EQ(shown(home_.run("session_save", json(R"({"session":{"accessToken":"a","refreshToken":"r"}})"))), "null");
  EXPECT_EQ(stored(), R"({"accessToken":"a","refreshToken":"r"})");
  EXPECT_EQ(items(), 1);
}

TEST_F(Keyring, ExtraKeysLoadAndAreDroppedByTheNextSave) {
  store_outside(R"({"refreshToken":"r","accessToken":"a","expiresAt":"2030-01-01"})");
  EXPECT_EQ(shown(home_.run("session_load")), R"({"accessToken":"a","refreshToken":"r"})");
  EXPECT_EQ(shown(home_.run("session_save", json(R"({"session":{"accessToken":"a","refreshToken":"r"}})"))), "null");
  EXPECT_EQ(stored(), R"({"accessToken":"a","refreshToken":"r"})");
}

TEST_F(Keyring, CopiesUnderTheSameNamesLeaveOnlyOneItemAfterASave) {
  store_outside(R"({"accessToken":"x","refreshToken":"y"})", {"origem", "outra-ferramenta"});
  store_outside(R"({"accessToken":"x","refreshToken":"y"})", {"origem", "mais-uma"});
  EXPECT_EQ(items(), 2);
  EXPECT_EQ(shown(home_.run("session_save", json(R"({"session":{"accessToken":"n","refreshToken":"m"}})"))), "null");
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(stored(), R"({"accessToken":"n","refreshToken":"m"})");
}

}  // namespace
