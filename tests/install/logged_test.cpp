#include "install/logged.h"

#include "support/matchers.h"
#include "support/scripted_effects.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

namespace {

using install::InstallError;
using install::log::Logged;
using testing_support::FailsWith;

std::vector<std::string> raw_lines(const install::layout::Suite& suite) {
  std::vector<std::string> lines;
  std::istringstream in(util::read_file(suite.launcher_log()).value_or(""));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

struct Fixture {
  testing_support::TempDir dir;
  install::layout::Suite suite{dir.path() / "root"};
  std::shared_ptr<testing_support::EffectsScript> script = std::make_shared<testing_support::EffectsScript>();
  Logged logged{std::make_unique<testing_support::ScriptedEffects>(script), suite};
};

TEST(Logged, PassesEachOperationOnAndLogsItUnderItsLabel) {
  struct Case {
    std::function<bool(Logged&)> call;  // true when the result came back as the inner one gave it
    std::string inner_call;
    std::string label;
  };
  const Case cases[] = {
      {[](Logged& e) { return e.backup("pelto-sarn") == "bk-1"; }, "backup pelto-sarn", "backup"},
      {[](Logged& e) { return e.stop("pelto-bravik").has_value(); }, "stop pelto-bravik", "stop pelto-bravik"},
      {[](Logged& e) { return e.archive("pelto-sarn", "1.3.0") == "/data/backups/pelto-sarn-1.3.0.zip"; },
       "archive pelto-sarn 1.3.0", "archive 1.3.0"},
      {[](Logged& e) { return e.extract("pelto-sarn", "1.4.0") == "/data/downloads/pelto-sarn_1.4.0"; },
       "extract pelto-sarn 1.4.0", "extract 1.4.0"},
      {[](Logged& e) { return e.swap("pelto-sarn", "1.4.0").has_value(); }, "swap pelto-sarn 1.4.0", "swap 1.4.0"},
      {[](Logged& e) { return e.migrate("pelto-sarn", 600000).has_value(); }, "migrate pelto-sarn 600000", "migrate"},
      {[](Logged& e) { return e.run_script("/d/x/seed.js", 9).has_value(); }, "run_script /d/x/seed.js 9",
       "run_script /d/x/seed.js"},
      {[](Logged& e) { return e.start("pelto-sarn").has_value(); }, "start pelto-sarn", "start pelto-sarn"},
      {[](Logged& e) { return e.healthcheck("pelto-sarn", "http://localhost/h", 5).has_value(); },
       "healthcheck pelto-sarn http://localhost/h 5", "healthcheck http://localhost/h"},
      {[](Logged& e) { return e.restore_app("pelto-sarn", "/b/a.zip").has_value(); }, "restore_app pelto-sarn /b/a.zip",
       "restore_app /b/a.zip"},
      {[](Logged& e) { return e.restore_database("pelto-sarn", "bk-7").has_value(); },
       "restore_database pelto-sarn bk-7", "restore_database bk-7"},
  };
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      Fixture f;
      EXPECT_TRUE(c.call(f.logged));
      EXPECT_EQ(f.script->calls, std::vector<std::string>{c.inner_call});
      const auto lines = raw_lines(f.suite);
      ASSERT_EQ(lines.size(), 1u);
      std::smatch match;
      ASSERT_TRUE(std::regex_search(lines[0], match, stamp)) << lines[0];
      EXPECT_EQ(match.suffix().str(), "  " + c.label + " ok");
    }
    {
      Fixture f;
      f.script->failures.emplace(c.inner_call.substr(0, c.inner_call.find(' ')), InstallError::step("x", "deu errado"));
      EXPECT_FALSE(c.call(f.logged));
      const auto lines = raw_lines(f.suite);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "  " + c.label + " FALHOU: passo x falhou: deu errado");
    }
  }
}

TEST(Logged, ReturnsTheInnerErrorUnchanged) {
  Fixture f;
  f.script->failures.emplace("extract", InstallError::cancelled());
  const auto result = f.logged.extract("a", "1");
  EXPECT_THAT(result, FailsWith(InstallError::cancelled()));
  EXPECT_EQ(raw_lines(f.suite).size(), 1u);
}

TEST(Logged, CancelCheckPassesThroughWithoutALine) {
  Fixture f;
  f.script->cancel_after = 1;
  EXPECT_FALSE(f.logged.cancelled());
  EXPECT_TRUE(f.logged.cancelled());
  EXPECT_EQ(f.script->calls, (std::vector<std::string>{"cancelled", "cancelled"}));
  EXPECT_FALSE(std::filesystem::exists(f.suite.launcher_log()));
}

TEST(Logged, StepLinesAppendBelowTheCommandsOwnLine) {
  Fixture f;
  install::log::write(f.suite, "install_release pelto-sarn 1.3.0 -> 1.4.0 (1 passos)");
  EXPECT_EQ(f.logged.step("swap 1.4.0", install::Result<int>(7)), install::Result<int>(7));
  const auto lines = raw_lines(f.suite);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\S+\+00:00   swap 1\.4\.0 ok$)"))) << lines[1];
}

}  // namespace
