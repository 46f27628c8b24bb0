/*
 * Checks the decision on updating the bravik connector unattended, from reading version texts up
 * to a whole evaluation against a loopback server. Table tests cover the pure steps first: parsing
 * and ordering versions, picking a verdict, and turning it into a reason and JSON. The Avaliar
 * fixture then joins them: settings saved on disk, a port file found through XDG_DATA_HOME, and a
 * scripted /health route. Settings and script must be in place before avaliar is called;
 * afterwards its verdict, the requests that arrived and the added log line are compared. The cases
 * of that table share one fixture, so the log grows from case to case.
 */
#include "services/auto_update.h"

#include "install/settings.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

namespace {

using auto_update::Leitura;
using auto_update::Verdict;
using auto_update::Versao;

// The fourth field marks a release, and its text is then empty.
Versao release(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  return {major, minor, patch, true, ""};
}
// The flag stays false even for an empty text, which keeps "1.2.3-" a pre-release that differs
// from the release 1.2.3.
Versao pre(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string text) {
  return {major, minor, patch, false, std::move(text)};
}

// Parsing is strict: three dot-separated numbers, any count of leading lower-case v, an optional
// pre-release after the first '-', and a build part after '+' that is dropped. Anything else gives
// nullopt rather than a partly filled version.
TEST(Versao, ReadsTheVersionText) {
  struct Case {
    std::string text;
    std::optional<Versao> expected;
  };
  // The build part goes before the numbers are counted: "1.2+x.3" shrinks to "1.2" and fails for
  // want of a third number. Only the first '-' splits, so "1.2.3-rc-1" keeps "rc-1" whole. Leading
  // zeros are accepted, and 18446744073709551615, the largest 64-bit value, still fits while one
  // more is refused instead of wrapping to 0.
  const Case cases[] = {
      {"1.2.3", release(1, 2, 3)},
      {"v1.2.3", release(1, 2, 3)},
      {"vvv1.2.3", release(1, 2, 3)},
      {"1.2.3+build.5", release(1, 2, 3)},
      {"1.2.3-beta.1+x", pre(1, 2, 3, "beta.1")},
      {"1.2.3-rc-1", pre(1, 2, 3, "rc-1")},
      {"1.2.3-", pre(1, 2, 3, "")},
      {"001.02.0003", release(1, 2, 3)},
      {"18446744073709551615.0.0", release(18446744073709551615u, 0, 0)},
      {"1.2+x.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.x", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_update::versao(c.text), c.expected) << c.text;
  }
}

// The three numbers compare as numbers, so 1.2.10 is above 1.2.9. With equal numbers a release
// beats its pre-releases, and two pre-releases compare byte by byte.
TEST(Versao, OrdersNumbersThenReleaseThenPreReleaseBytes) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Byte order puts "rc.10" below "rc.9", because '1' comes before '9', and a prefix such as "rc"
  // below "rc.1". The pair with \xC3\xA1 needs bytes compared as unsigned: 0xC3 is 195 and above
  // 'z' at 122, but as a signed char it would be -61 and sort first.
  const Case cases[] = {
      {"1.2.9", "1.2.10"},           {"1.9.9", "1.10.0"},        {"1.99.99", "2.0.0"},  {"1.2.3-rc.1", "1.2.3"},
      {"1.2.3-rc.10", "1.2.3-rc.9"}, {"1.2.3-rc", "1.2.3-rc.1"}, {"1.2.3-", "1.2.3-a"}, {"1.2.3-B", "1.2.3-a"},
      {"1.2.3-z", "1.2.3-\xC3\xA1"}, {"1.2.3-zzz", "1.2.4-a"},
  };
  for (const auto& c : cases) {
    // value() throws on an entry that does not parse, so a typo in the table fails the test
    // instead of comparing two empty optionals.
    const Versao lower = auto_update::versao(c.lower).value();
    const Versao higher = auto_update::versao(c.higher).value();
    EXPECT_LT(lower, higher) << c.lower << " < " << c.higher;
    // The pair is checked from both sides, since an ordering could get one direction right and the
    // other wrong.
    EXPECT_GT(higher, lower) << c.higher << " > " << c.lower;
  }
  // Neither the leading v nor the build part takes part in the order; the two must be equal, not
  // merely unordered.
  EXPECT_EQ(auto_update::versao("v1.2.3+a").value() <=> auto_update::versao("1.2.3+b").value(),
            std::strong_ordering::equal);
}

// The checks run in a fixed order: switch, should-be-running mark, installed version, published
// version, readings. Several cases would fit more than one verdict, and the expected one shows
// which check comes first, so reordering decidir breaks them.
TEST(Decidir, TakesTheFirstCheckThatApplies) {
  const std::optional<std::string> none;
  const std::optional<std::string> v1 = "1.2.3";
  const std::optional<std::string> v2 = "1.2.4";
  // A reading has three states: true is busy, false is free, and nullopt is no answer. A free
  // reading is thus an engaged optional holding false and must not be mistaken for an empty one.
  const Leitura busy = true;
  const Leitura free = false;
  const Leitura silent = std::nullopt;
  struct Case {
    const char* name;
    bool automatico;
    bool deve_rodar;
    std::optional<std::string> instalada;
    std::optional<std::string> publicada;
    std::vector<Leitura> leituras;
    Verdict expected;
  };
  // An unreadable published version ends the decision as nothing new, even when the installed one
  // is unreadable too. An unreadable installed version alone does not: "dev-build" against 1.2.4
  // goes on to the readings. There, a missing answer outranks busy in either position, busy
  // outranks free, and kAtualizar needs at least two free readings; none or one leaves
  // kConfirmando.
  const Case cases[] = {
      {"switched off wins over everything", false, false, none, none, {silent}, Verdict::kDesligada},
      {"not should-be-running", true, false, v1, v2, {}, Verdict::kNaoMarcado},
      {"not installed", true, true, none, v2, {}, Verdict::kNaoInstalado},
      {"nothing published", true, true, v1, none, {}, Verdict::kSemVersaoNova},
      {"unreadable published version, at once", true, true, v1, "latest", {}, Verdict::kSemVersaoNova},
      {"unreadable published version with an unreadable installed one",
       true,
       true,
       "dev",
       "1.x",
       {},
       Verdict::kSemVersaoNova},
      {"equal versions", true, true, v1, "v1.2.3", {}, Verdict::kSemVersaoNova},
      {"older published version", true, true, v2, v1, {}, Verdict::kSemVersaoNova},
      {"published pre-release of the installed release", true, true, v1, "1.2.3-rc.1", {}, Verdict::kSemVersaoNova},
      {"release after its pre-release", true, true, "1.2.3-rc.1", v1, {}, Verdict::kConfirmando},
      {"1.2.10 above 1.2.9", true, true, "1.2.9", "1.2.10", {}, Verdict::kConfirmando},
      {"unreadable installed version goes on to the readings", true, true, "dev-build", v2, {}, Verdict::kConfirmando},
      {"one free reading", true, true, v1, v2, {free}, Verdict::kConfirmando},
      {"first reading without answer", true, true, v1, v2, {silent}, Verdict::kSemResposta},
      {"first reading busy", true, true, v1, v2, {busy}, Verdict::kOcupado},
      {"free then busy", true, true, v1, v2, {free, busy}, Verdict::kOcupado},
      {"free then no answer", true, true, v1, v2, {free, silent}, Verdict::kSemResposta},
      {"no answer wins over busy anywhere", true, true, v1, v2, {busy, silent}, Verdict::kSemResposta},
      {"free then free", true, true, v1, v2, {free, free}, Verdict::kAtualizar},
      {"three free", true, true, v1, v2, {free, free, free}, Verdict::kAtualizar},
      {"readings do not matter without a newer version", true, true, v2, v1, {busy, silent}, Verdict::kSemVersaoNova},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_update::decidir(c.automatico, c.deve_rodar, c.instalada, c.publicada, c.leituras), c.expected)
        << c.name;
  }
}

// The texts are compared letter for letter, since they also end up in the log line and the JSON.
// Of the eight verdicts only kAtualizar sets aplicar; kConfirmando does not, as one free reading
// is not enough to act on.
TEST(Veredito, CarriesTheReasonTextOfEachVerdict) {
  struct Case {
    Verdict verdict;
    const char* motivo;
    bool aplicar;
  };
  const Case cases[] = {
      {Verdict::kDesligada, "atualização automática desligada nas configurações", false},
      {Verdict::kNaoMarcado, "bravik não está marcado para ficar de pé", false},
      {Verdict::kNaoInstalado, "bravik não está instalado", false},
      {Verdict::kSemVersaoNova, "sem versão nova", false},
      {Verdict::kConfirmando, "livre na primeira leitura, confirmando", false},
      {Verdict::kOcupado, "bravik ocupado (imprimindo ou em cobrança), adiando", false},
      {Verdict::kSemResposta, "bravik não respondeu ao /health, adiando", false},
      {Verdict::kAtualizar, "versão nova e bravik livre em duas leituras, atualizando", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_update::motivo(c.verdict), c.motivo);
    EXPECT_EQ(auto_update::veredito(c.verdict), (auto_update::Veredito{c.aplicar, c.motivo}));
  }
  EXPECT_EQ(util::json::compact(auto_update::to_json(auto_update::veredito(Verdict::kOcupado))),
            R"({"aplicar":false,"motivo":"bravik ocupado (imprimindo ou em cobrança), adiando"})");
}

// One scripted answer of the connector's /health route.
struct Answer {
  // kFree, kBusy and k503 answer at once. kSilent holds the request open, so the caller has to run
  // into its own time limit.
  enum class Kind { kFree, kBusy, k503, kSilent };
  Kind kind;
};
constexpr Answer kFree{Answer::Kind::kFree};
constexpr Answer kBusy{Answer::Kind::kBusy};
constexpr Answer k503{Answer::Kind::k503};
constexpr Answer kSilent{Answer::Kind::kSilent};

// A connector on loopback that answers /health from a script, one answer a request, and
// notes when each request came.
class ScriptedConnector {
 public:
  // The handler takes the next scripted answer and notes the arrival in one locked step, so the
  // count of arrivals and the script's progress always agree.
  ScriptedConnector() {
    server_.route("GET", "/health", [this](const httplib::Request&, httplib::Response& response) {
      // This stands when the script has run out. A request beyond the script gets a 503 and still
      // counts as an arrival, so the test sees it in the number of readings instead of hanging on
      // it.
      Answer answer{Answer::Kind::k503};
      {
        // The lock covers only the shared state and is gone before the answer is made. Held
        // through the silent case, it would block script() and arrivals() for as long as that
        // request stays open.
        const std::lock_guard lock(mutex_);
        arrivals_.push_back(std::chrono::steady_clock::now());
        if (!script_.empty()) {
          answer = script_.front();
          script_.pop_front();
        }
      }
      switch (answer.kind) {
        case Answer::Kind::kFree:
          response.set_content(R"({"status":"ok","version":"1.2.3","busy":false})", "application/json");
          return;
        case Answer::Kind::kBusy:
          response.set_content(R"({"status":"ok","version":"1.2.3","busy":true})", "application/json");
          return;
        case Answer::Kind::k503:
          response.status = 503;
          response.set_content(R"({"status":"starting"})", "application/json");
          return;
        case Answer::Kind::kSilent:
          // Keeps the request unanswered while pause returns true, in steps of 20 ms.
          while (server_.pause(std::chrono::milliseconds(20))) {
          }
          return;
      }
    });
  }

  int port() const { return server_.port(); }

  // Replaces what is left of the old script and forgets earlier arrivals under one lock, so each
  // case counts its requests from zero.
  void script(std::vector<Answer> answers) {
    const std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
    arrivals_.clear();
  }

  // Hands out a copy, because a late request may still append to the vector while the test looks
  // at it.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  // Mutable so that the const arrivals() can lock it.
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  testing_support::HttpServer server_;  // last: stops before the state its handler uses
};

class Avaliar : public testing::Test {
 protected:
  // The program finds the connector through this port file, so it has to exist before avaliar is
  // called. The doubled braces are fmt's escape for literal ones: port 8123 would give
  // {"port":8123}.
  void SetUp() override {
    const auto folder = connector_dir_.path() / "pelto-bravik";
    std::filesystem::create_directories(folder);
    util::write_file(folder / "local-api.json", fmt::format(R"({{"port":{}}})", connector_.port())).value();
  }

  // Overwrites the saved settings for the next evaluation. The ASSERT leaves only this helper when
  // saving fails; the calling test is marked failed but runs on.
  void settings(bool disabled, std::vector<std::string> running) {
    install::settings::Settings record;
    record.disable_bravik_auto_update = disabled;
    record.should_be_running = std::move(running);
    ASSERT_TRUE(install::settings::Settings::save(record, suite_).has_value());
  }

  // A log that cannot be read counts as empty text, which covers the time before anything was
  // logged.
  std::vector<std::string> log_lines() const {
    return testing_support::lines_of(util::read_file(suite_.launcher_log()).value_or(""));
  }

  // Declaration order matters here: suite_ is built from the path of root_, and xdg_ from the path
  // of connector_dir_, so each folder must come before its user. On teardown the order is
  // reversed, and the variable is dropped before its folder.
  testing_support::TempDir root_;
  install::layout::Suite suite_{root_.path()};
  testing_support::TempDir connector_dir_;
  const testing_support::ScopedEnv xdg_{"XDG_DATA_HOME", connector_dir_.path().c_str()};
  ScriptedConnector connector_;
};

// The pause between readings cut short for the tests; the health time limit short only where
// the connector stays silent, and else long enough for a loaded machine.
auto_update::Timing timing_for(const std::vector<Answer>& answers) {
  const bool silent = std::ranges::any_of(answers, [](const Answer& a) { return a.kind == Answer::Kind::kSilent; });
  // The first value is the pause between two readings, which the test later measures; the second
  // limits one health request. A script with any silent answer gets 300 ms, since that limit is
  // sure to be used up.
  return {std::chrono::milliseconds(250),
          silent ? std::chrono::milliseconds(300) : testing_support::patient(testing_support::kPatience)};
}

// Runs the whole evaluation for each case and checks three effects: the verdict, how many readings
// it took, and the single log line. Verdicts that need no reading must cause no request at all.
TEST_F(Avaliar, ReadsTheSettingsTakesUpToTwoReadingsAndLogsOneLine) {
  const std::optional<std::string> none;
  const std::vector<std::string> running{"pelto-sarn", "pelto-bravik"};
  struct Case {
    const char* name;
    bool disabled;
    std::vector<std::string> running;
    std::optional<std::string> instalada;
    std::optional<std::string> publicada;
    std::vector<Answer> answers;
    // The exact number of /health requests expected: a first reading that is busy or fails ends
    // the evaluation at 1, and only a free one leads to a second.
    std::size_t readings;
    Verdict expected;
    const char* log;
  };
  // The log keeps both versions as they were given, so "v1.1.0" retains its v and "dev" appears
  // though it cannot be parsed; a missing version is written as "nenhuma". It is written for every
  // verdict, including those that change nothing.
  const Case cases[] = {
      {.name = "switched off",
       .disabled = true,
       .running = running,
       .instalada = "1.0.0",
       .publicada = "1.1.0",
       .answers = {},
       .readings = 0,
       .expected = Verdict::kDesligada,
       .log = "auto-update pelto-bravik: instalada 1.0.0 / publicada 1.1.0 — atualização automática desligada nas "
              "configurações"},
      {.name = "not should-be-running",
       .disabled = false,
       .running = {"pelto-sarn"},
       .instalada = "1.0.0",
       .publicada = "1.1.0",
       .answers = {},
       .readings = 0,
       .expected = Verdict::kNaoMarcado,
       .log = "auto-update pelto-bravik: instalada 1.0.0 / publicada 1.1.0 — bravik não está marcado para ficar de pé"},
      {.name = "not installed",
       .disabled = false,
       .running = running,
       .instalada = none,
       .publicada = "1.1.0",
       .answers = {},
       .readings = 0,
       .expected = Verdict::kNaoInstalado,
       .log = "auto-update pelto-bravik: instalada nenhuma / publicada 1.1.0 — bravik não está instalado"},
      {.name = "nothing published",
       .disabled = false,
       .running = running,
       .instalada = "1.0.0",
       .publicada = none,
       .answers = {},
       .readings = 0,
       .expected = Verdict::kSemVersaoNova,
       .log = "auto-update pelto-bravik: instalada 1.0.0 / publicada nenhuma — sem versão nova"},
      {.name = "same version",
       .disabled = false,
       .running = running,
       .instalada = "1.1.0",
       .publicada = "v1.1.0",
       .answers = {},
       .readings = 0,
       .expected = Verdict::kSemVersaoNova,
       .log = "auto-update pelto-bravik: instalada 1.1.0 / publicada v1.1.0 — sem versão nova"},
      {.name = "first reading 503",
       .disabled = false,
       .running = running,
       .instalada = "1.0.0",
       .publicada = "1.1.0",
       .answers = {k503},
       .readings = 1,
       .expected = Verdict::kSemResposta,
       .log = "auto-update pelto-bravik: instalada 1.0.0 / publicada 1.1.0 — bravik não respondeu ao /health, adiando"},
      {.name = "first reading silent",
       .disabled = false,
       .running = running,
       .instalada = "1.0.0",
       .publicada = "1.1.0",
       .answers = {kSilent},
       .readings = 1,
       .expected = Verdict::kSemResposta,
       .log = "auto-update pelto-bravik: instalada 1.0.0 / publicada 1.1.0 — bravik não respondeu ao /health, adiando"},
      {.name = "first reading busy",
       .disabled = false,
       .running = running,
       .instalada = "1.0.0",
       .publicada = "1.1.0",
       .answers = {kBusy},
       .readings = 1,
       .expected = Verdict::kOcupado,
       .log =
           "auto-update pelto-bravik: instalada 1.0.0 / publicada 1.1.0 — bravik ocupado (imprimindo ou em cobrança), "
           "adiando"},
      {.name = "free then busy",
       .disabled = false,
       .running = running,
       .instalada = "1.0.0",
       .publicada = "1.1.0",
       .answers = {kFree, kBusy},
       .readings = 2,
       .expected = Verdict::kOcupado,
       .log =
           "auto-update pelto-bravik: instalada 1.0.0 / publicada 1.1.0 — bravik ocupado (imprimindo ou em cobrança), "
           "adiando"},
      {.name = "free then no answer",
       .disabled = false,
       .running = running,
       .instalada = "1.0.0",
       .publicada = "1.1.0",
       .answers = {kFree, k503},
       .readings = 2,
       .expected = Verdict::kSemResposta,
       .log = "auto-update pelto-bravik: instalada 1.0.0 / publicada 1.1.0 — bravik não respondeu ao /health, adiando"},
      {.name = "free then free",
       .disabled = false,
       .running = running,
       .instalada = "1.0.0",
       .publicada = "1.1.0",
       .answers = {kFree, kFree},
       .readings = 2,
       .expected = Verdict::kAtualizar,
       .log =
           "auto-update pelto-bravik: instalada 1.0.0 / publicada 1.1.0 — versão nova e bravik livre em duas leituras, "
           "atualizando"},
      {.name = "unreadable installed version",
       .disabled = false,
       .running = running,
       .instalada = "dev",
       .publicada = "1.1.0",
       .answers = {kFree, kFree},
       .readings = 2,
       .expected = Verdict::kAtualizar,
       .log =
           "auto-update pelto-bravik: instalada dev / publicada 1.1.0 — versão nova e bravik livre em duas leituras, "
           "atualizando"},
  };
  for (const auto& c : cases) {
    settings(c.disabled, c.running);
    connector_.script(c.answers);
    // The log file carries over from the earlier cases, so only the growth during this call can be
    // checked.
    const auto lines_before = log_lines().size();

    const auto timing = timing_for(c.answers);
    const auto veredito = auto_update::avaliar(suite_, c.instalada, c.publicada, timing);

    EXPECT_EQ(veredito, auto_update::veredito(c.expected)) << c.name;
    // A reading given up on may reach the connector only after the verdict.
    EXPECT_TRUE(testing_support::eventually([&] { return connector_.arrivals().size() >= c.readings; })) << c.name;
    // The wait above accepts this many arrivals or more; the exact comparison below is what
    // catches a reading too many.
    const auto arrivals = connector_.arrivals();
    EXPECT_EQ(arrivals.size(), c.readings) << c.name;
    if (arrivals.size() == 2) {
      // Arrival times are taken at the connector on the steady clock, so a change of the system
      // time cannot disturb the difference. With the 250 ms pause, arrivals at 0 and 251 ms pass
      // and at 0 and 240 ms fail.
      EXPECT_GE(arrivals[1] - arrivals[0], timing.pausa) << c.name << ": the second reading waits for the pause";
    }
    const auto lines = log_lines();
    // Has to be an ASSERT: back() below needs at least one line.
    ASSERT_EQ(lines.size(), lines_before + 1) << c.name;
    const auto& line = lines.back();
    // The text up to the first blank is left out, so the table holds only what follows it.
    const auto blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    EXPECT_EQ(line.substr(blank + 1), c.log) << c.name;
  }
}

TEST_F(Avaliar, UnreadableSettingsCountAsTheDefaults) {
  util::write_file(suite_.settings_file(), "{ not json").value();
  // Two free answers are at hand, so treating the connector as marked to run would carry the
  // evaluation on to kAtualizar and fail the test visibly.
  connector_.script({kFree, kFree});
  // The defaults: automatic update on and nothing should be running.
  EXPECT_EQ(auto_update::avaliar(suite_, "1.0.0", "1.1.0", timing_for({kFree, kFree})),
            auto_update::veredito(Verdict::kNaoMarcado));
  // The verdict falls before the readings, so the connector is never asked.
  EXPECT_TRUE(connector_.arrivals().empty());
}

}  // namespace
