// The session record, and the keyring commands on a machine without a session bus. The program
// never reaches a bus: the process's bus connection would be kept for the rest of its life.

#include "commands/session/session.h"

#include "support/commands.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using session::Session;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Each input holds tok- somewhere, in a value, an extra key or stray text, so one search of the
// error finds a leak. Byte numbers count from one and name the byte where reading stopped: in
// tok-LIXO the t could begin true, so the o, byte 2, is the first wrong one, and a text cut off
// after 21 bytes fails at byte 22.
TEST(SessionRecord, ReadsTheTwoTokensAndNeverQuotesTheText) {
  const struct {
    const char* text;
    const char* answer;  // "ok" or the reader's text
  } cases[] = {
      {R"({"accessToken":"tok-A","refreshToken":"tok-R"})", "ok"},
      {R"( {"refreshToken":"tok-R","accessToken":"tok-A","expiresAt":"2030"} )", "ok"},
      {R"({"accessToken":"tok-A"})", "missing field `refreshToken`"},
      {R"({"refreshToken":"tok-R"})", "missing field `accessToken`"},
      {R"({"accessToken":"tok-A","refreshToken":17})",
       "invalid type: number, expected a string at field `refreshToken`"},
      {R"({"accessToken":null,"refreshToken":"tok-R"})",
       "invalid type: null, expected a string at field `accessToken`"},
      {R"({"accessToken":"tok-A","accessToken":"tok-B","refreshToken":"tok-R"})", "duplicate field `accessToken`"},
      {R"({"accessToken":"tok-A","refreshToken":"tok-R","tok-X":1,"tok-X":2})", "duplicate field"},
      {R"(["tok-A","tok-R"])", "invalid type: array, expected an object"},
      {R"("tok-A")", "invalid type: string, expected an object"},
      {R"({"accessToken":"tok-A","refreshToken":"tok-R"} tok-Z)", "JSON inválido no byte 49"},
      {R"({"accessToken":"tok-A)", "JSON inválido no byte 22"},
      {"tok-LIXO", "JSON inválido no byte 2"},
      {"{\"accessToken\":\"tok-\xff\",\"refreshToken\":\"tok-R\"}", "JSON inválido no byte 21"},
  };
  for (const auto& c : cases) {
    const auto read = Session::parse(c.text);
    EXPECT_EQ(read ? "ok" : read.error(), c.answer) << c.text;
    if (!read) {
      // This covers extra keys too: a repeated tok-X is answered with a bare "duplicate field",
      // while a repeated accessToken is named.
      EXPECT_THAT(read.error(), Not(HasSubstr("tok-"))) << c.text;
    }
  }
  // The input gives refreshToken first and adds an unknown x, so equality shows that fields are
  // matched by name and the extra one is dropped.
  EXPECT_EQ(Session::parse(R"({"refreshToken":"r","accessToken":"a","x":1})").value(), (Session{"a", "r"}));
  // Writing puts accessToken first and escapes the quote inside the token, so the text stays valid
  // JSON.
  EXPECT_EQ(Session({"a\"1", "r"}).text(), R"({"accessToken":"a\"1","refreshToken":"r"})");
}

TEST(SessionErrors, ShowTheirKind) {
  EXPECT_EQ(session::SessionError::unavailable("sem barramento").display(),
            "chaveiro do sistema indisponível: sem barramento");
  EXPECT_EQ(session::SessionError::unreadable("missing field `accessToken`").display(),
            "sessão ilegível: missing field `accessToken`");
}

TEST(KeyringWithoutABus, EveryCommandFailsAtOnceAndNothingFallsBackToAFile) {
  const testing_support::TempDir runtime;
  const testing_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const testing_support::ScopedEnv no_display("DISPLAY", nullptr);
  const testing_support::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  // D-Bus clients may look for a socket named bus in this folder when no address is set, so an
  // empty folder closes that way too.
  const testing_support::ScopedEnv empty_runtime("XDG_RUNTIME_DIR", runtime.path().c_str());
  const testing_support::CommandHome home;

  const auto started = std::chrono::steady_clock::now();
  // shown puts ! before an error text, so this prefix also proves that the command failed rather
  // than answered.
  const std::string unavailable = "!chaveiro do sistema indisponível: ";
  EXPECT_THAT(testing_support::shown(home.run("session_load")), StartsWith(unavailable));
  EXPECT_THAT(testing_support::shown(home.run(
                  "session_save", testing_support::json(R"({"session":{"accessToken":"a","refreshToken":"r"}})"))),
              StartsWith(unavailable));
  EXPECT_THAT(testing_support::shown(home.run("session_clear")), StartsWith(unavailable));
  // Not a speed target: a keyring call without a bus must fail, not hang until a D-Bus time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Checked last, after session_save has run: a token file, or even an empty data folder, left in
  // the home would show here.
  EXPECT_TRUE(std::filesystem::is_empty(home.home()));
}

}  // namespace
