/*
 * Follows an install plan from its JSON text to the record of how it ended. Plan::parse turns text
 * into a Plan or one error, executor::run carries the steps out through an effects object, and
 * Outcome::body writes the result as JSON. For the run tests the effects are a scripted object
 * that notes calls and fails on request, wrapped in Logged, which writes the launcher log. A table
 * row gives the plan, the failures and the cancel point; the test then compares outcome, calls and
 * log, so a changed order shows even where the outcome stays the same.
 */
#include "install/executor.h"

#include "install/logged.h"
#include "support/matchers.h"
#include "support/scripted_effects.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

using install::InstallError;
using install::executor::InstallStatus;
using install::executor::Outcome;
using install::executor::Plan;
using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::IsOk;
namespace steps = install::steps;

// ---------------------------------------------------------------------------------------
// Reading plans

TEST(PlanReader, ReadsTheFourKeysAndEveryStepKindWithItsDefaults) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Plan> expected;
  };
  // Steps compare together with their time-outs, so the expected plans spell out what the reader
  // fills in: 600000 for migrate, 300000 for run_script and 60000 for healthcheck. A given 0 stays
  // 0 and does not mean the default. The key timeoutMs is unknown and skipped, which leaves
  // migrate at 600000. The largest value, 18446744073709551615, has no exact double, so it comes
  // through only if the reader keeps it as an integer.
  const Case cases[] = {
      {"minimal plan", R"({"app":"pelto-sarn","toVersion":"1.4.0","steps":[]})",
       Plan{"pelto-sarn", std::nullopt, "1.4.0", {}}},
      {"fromVersion null reads as none", R"({"app":"a","fromVersion":null,"toVersion":"2","steps":[]})",
       Plan{"a", std::nullopt, "2", {}}},
      {"fromVersion given", R"({"app":"a","fromVersion":"1","toVersion":"2","steps":[]})", Plan{"a", "1", "2", {}}},
      {"extra keys ignored", R"({"url":"http://x","app":"a","toVersion":"2","steps":[],"sizeBytes":3})",
       Plan{"a", std::nullopt, "2", {}}},
      {"all nine kinds, defaults filled",
       R"({"app":"a","toVersion":"2","steps":[
            {"kind":"backup"},{"kind":"stop","service":"s"},{"kind":"archive"},{"kind":"extract"},
            {"kind":"swap"},{"kind":"migrate"},{"kind":"run_script","path":"x.js"},{"kind":"start","service":"t"},
            {"kind":"healthcheck","url":"http://localhost/h"}]})",
       Plan{"a",
            std::nullopt,
            "2",
            {steps::Backup{}, steps::Stop{"s"}, steps::Archive{}, steps::Extract{}, steps::Swap{},
             steps::Migrate{600000}, steps::RunScript{"x.js", 300000}, steps::Start{"t"},
             steps::Healthcheck{"http://localhost/h", 60000}}}},
      {"explicit time-outs, 0 and the largest kept",
       R"({"app":"a","toVersion":"2","steps":[{"kind":"migrate","timeout_ms":0},
            {"kind":"run_script","path":"x.js","timeout_ms":18446744073709551615},
            {"kind":"healthcheck","url":"u","timeout_ms":1500}]})",
       Plan{"a",
            std::nullopt,
            "2",
            {steps::Migrate{0}, steps::RunScript{"x.js", UINT64_MAX}, steps::Healthcheck{"u", 1500}}}},
      {"unlisted step keys ignored",
       R"({"app":"a","toVersion":"2","steps":[{"kind":"backup","service":"s"},{"kind":"migrate","timeoutMs":5}]})",
       Plan{"a", std::nullopt, "2", {steps::Backup{}, steps::Migrate{600000}}}},
      {"steps repeat and come in any order",
       R"({"app":"a","toVersion":"2","steps":[{"kind":"swap"},{"kind":"swap"},{"kind":"backup"}]})",
       Plan{"a", std::nullopt, "2", {steps::Swap{}, steps::Swap{}, steps::Backup{}}}},
  };
  for (const auto& c : cases) {
    const auto plan = Plan::parse(c.text);
    ASSERT_THAT(plan, IsOk()) << c.name;
    EXPECT_EQ(*plan, *c.expected) << c.name;
  }
}

TEST(PlanReader, RefusesTheWholePlanWithTheReadersText) {
  // The error lists the kinds in this order and is compared as a whole, so adding, renaming or
  // moving a kind in the reader has to be repeated here.
  const std::string kinds =
      "expected one of `backup`, `stop`, `archive`, `extract`, `swap`, `migrate`, `run_script`, `start`, "
      "`healthcheck`";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // exact text, or with `contains` the part that must appear
    bool contains = false;
  };
  // Unknown keys are skipped, which decides some of these texts: `App` counts as an extra key, and
  // what gets reported is the absent `app`. A known key given twice is refused rather than settled
  // in favour of one of the two values. null is taken for fromVersion but is a type error for
  // toVersion. A fault in one step refuses the whole plan, so the steps before it cannot run on
  // their own.
  const Case cases[] = {
      {"no app", R"({"toVersion":"2","steps":[]})", "missing field `app`"},
      {"key case matters", R"({"App":"a","toVersion":"2","steps":[]})", "missing field `app`"},
      {"no toVersion", R"({"app":"a","steps":[]})", "missing field `toVersion`"},
      {"no steps", R"({"app":"a","toVersion":"2"})", "missing field `steps`"},
      {"plan key twice", R"({"app":"a","app":"b","toVersion":"2","steps":[]})", "duplicate field `app`"},
      {"step key twice", R"({"app":"a","toVersion":"2","steps":[{"kind":"stop","service":"s","service":"t"}]})",
       "duplicate field `service`"},
      {"stop without service", R"({"app":"a","toVersion":"2","steps":[{"kind":"stop"}]})", "missing field `service`"},
      {"start without service", R"({"app":"a","toVersion":"2","steps":[{"kind":"start"}]})", "missing field `service`"},
      {"run_script without path", R"({"app":"a","toVersion":"2","steps":[{"kind":"run_script"}]})",
       "missing field `path`"},
      {"healthcheck without url", R"({"app":"a","toVersion":"2","steps":[{"kind":"healthcheck"}]})",
       "missing field `url`"},
      {"step without kind", R"({"app":"a","toVersion":"2","steps":[{"service":"s"}]})", "missing field `kind`"},
      {"capitalised kind", R"({"app":"a","toVersion":"2","steps":[{"kind":"Backup"}]})",
       "unknown variant `Backup`, " + kinds},
      {"unknown kind", R"({"app":"a","toVersion":"2","steps":[{"kind":"restart"}]})",
       "unknown variant `restart`, " + kinds},
      {"kind not a string", R"({"app":"a","toVersion":"2","steps":[{"kind":3}]})", "`kind`", true},
      {"app not a string", R"({"app":1,"toVersion":"2","steps":[]})", "`app`", true},
      {"fromVersion a number", R"({"app":"a","fromVersion":1,"toVersion":"2","steps":[]})", "`fromVersion`", true},
      {"toVersion null", R"({"app":"a","toVersion":null,"steps":[]})", "`toVersion`", true},
      {"steps not an array", R"({"app":"a","toVersion":"2","steps":{}})", "`steps`", true},
      {"step not an object", R"({"app":"a","toVersion":"2","steps":["backup"]})", "expected an object", true},
      {"service a number", R"({"app":"a","toVersion":"2","steps":[{"kind":"stop","service":1}]})", "`service`", true},
      {"plan not an object", R"([])", "expected an object", true},
      {"trailing text", R"({"app":"a","toVersion":"2","steps":[]} x)", "parse error", true},
  };
  for (const auto& c : cases) {
    const auto plan = Plan::parse(c.text);
    ASSERT_FALSE(plan.has_value()) << c.name;
    if (c.contains) {
      // FailsWithText looks for the part and FailsWith takes the whole text, so a row without the
      // flag also breaks when words are added around the message.
      EXPECT_THAT(plan, FailsWithText(c.error)) << c.name;
    } else {
      EXPECT_THAT(plan, FailsWith(c.error)) << c.name;
    }
  }
}

TEST(PlanReader, TimeoutMustBeAPlainUnsigned64BitInteger) {
  // 1.0 and 1e3 are whole numbers in floating-point form and are refused for that form.
  // 18446744073709551616 is one more than 64 bits can hold and must not wrap to 0. null does not
  // count as absent here, unlike for fromVersion, so it does not bring back the default.
  for (const char* value : {"1.0", "1e3", "-1", "18446744073709551616", "\"1\"", "null", "true"}) {
    // Each piece holds the kind in its own quotes and the other key that this kind needs, so that
    // the time-out is the one thing wrong with the step. Without its path, run_script could be
    // refused for the missing field instead.
    for (const char* kind : {R"("migrate")", R"("run_script","path":"x.js")", R"("healthcheck","url":"u")"}) {
      // For migrate and 1.0 the step reads {"kind":"migrate","timeout_ms":1.0}. The last piece
      // closes the step, the list and the plan.
      const auto text =
          std::string(R"({"app":"a","toVersion":"2","steps":[{"kind":)") + kind + R"(,"timeout_ms":)" + value + "}]}";
      const auto plan = Plan::parse(text);
      EXPECT_THAT(plan, FailsWithText("`timeout_ms`")) << text;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Outcome records

TEST(Outcome, WritesCompactJsonWithAllFiveKeysInOrder) {
  // A default Outcome is a success. Its unset optionals are written as null rather than left out,
  // so a reader finds all five keys even here.
  EXPECT_EQ(Outcome{}.body(), R"({"status":"succeeded","failedStep":null,"error":null,"backupId":null,"recovery":[]})");
  // backup_id is set but empty, which must come out as "" and not as null: an empty id and no id
  // are different results. The quotes inside error have to be escaped in the JSON.
  const Outcome full{
      .status = InstallStatus::RolledBack,
      .failed_step = "healthcheck",
      .error = "passo healthcheck falhou: \"x\"",
      .backup_id = "",
      .recovery = {"código restaurado do ZIP", "banco restaurado do dump"},
  };
  EXPECT_EQ(full.body(),
            R"({"status":"rolled_back","failedStep":"healthcheck","error":"passo healthcheck falhou: \"x\"",)"
            R"("backupId":"","recovery":["código restaurado do ZIP","banco restaurado do dump"]})");
}

TEST(Outcome, StatusNamesForJsonAndLog) {
  struct Case {
    InstallStatus status;
    const char* json;
    const char* log;
  };
  // The record uses lower case with an underscore and the log a capitalised form, as in
  // rolled_back and RolledBack, so neither name can stand in for the other.
  const Case cases[] = {
      {InstallStatus::Succeeded, "succeeded", "Succeeded"},
      {InstallStatus::RolledBack, "rolled_back", "RolledBack"},
      {InstallStatus::Failed, "failed", "Failed"},
      {InstallStatus::Cancelled, "cancelled", "Cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::executor::status_json(c.status), c.json);
    EXPECT_EQ(install::executor::status_log_name(c.status), c.log);
  }
}

// ---------------------------------------------------------------------------------------
// Running plans over scripted effects, through the logging wrapper and a real launcher log

const std::string kUsual = R"({"app":"pelto-sarn","fromVersion":"1.3.0","toVersion":"1.4.0","steps":[
  {"kind":"backup"},{"kind":"stop","service":"pelto-sarn"},{"kind":"archive"},{"kind":"extract"},
  {"kind":"swap"},{"kind":"migrate"},{"kind":"start","service":"pelto-sarn"},
  {"kind":"healthcheck","url":"http://127.0.0.1:3000/health"}]})";

// The calls of the usual plan up to and including the step named, with the cancel checks.
std::vector<std::string> usual_calls_through(const std::string& last) {
  // Cancel is asked before each step up to and including the swap and no longer after it, hence
  // five "cancelled" entries and none before migrate, start and healthcheck. archive gets the
  // plan's fromVersion, 1.3.0, while extract and swap get its toVersion, 1.4.0. The numbers after
  // migrate and healthcheck are the reader's default time-outs, since kUsual gives none.
  const std::vector<std::string> all = {
      "cancelled",
      "backup pelto-sarn",
      "cancelled",
      "stop pelto-sarn",
      "cancelled",
      "archive pelto-sarn 1.3.0",
      "cancelled",
      "extract pelto-sarn 1.4.0",
      "cancelled",
      "swap pelto-sarn 1.4.0",
      "migrate pelto-sarn 600000",
      "start pelto-sarn",
      "healthcheck pelto-sarn http://127.0.0.1:3000/health 60000",
  };
  std::vector<std::string> out;
  // The call is added before it is tested, so the list ends with the named step: "stop" gives
  // cancelled, backup, cancelled, stop. Matching goes by prefix because the calls carry arguments.
  // The check that precedes the step is part of the result, so a row where cancel is noticed one
  // step later adds one more "cancelled" itself.
  for (const auto& call : all) {
    out.push_back(call);
    if (call.starts_with(last)) {
      break;
    }
  }
  return out;
}

// The log lines of the usual plan up to the step named, all successful.
std::vector<std::string> usual_log_through(const std::string& last) {
  // Cancel checks write no line, so there are eight lines here against thirteen entries in the
  // call list.
  const std::vector<std::string> all = {
      "  backup ok",           "  stop pelto-sarn ok",
      "  archive 1.3.0 ok",    "  extract 1.4.0 ok",
      "  swap 1.4.0 ok",       "  migrate ok",
      "  start pelto-sarn ok", "  healthcheck http://127.0.0.1:3000/health ok",
  };
  std::vector<std::string> out;
  // The test comes before the push, so the named step is left out, unlike in usual_calls_through:
  // a failing step gets its FALHOU line from the row itself. The two spaces are the indent of the
  // log lines. "end" starts none of them and therefore gives all eight.
  for (const auto& line : all) {
    if (line.starts_with("  " + last)) {
      break;
    }
    out.push_back(line);
  }
  return out;
}

// The first list is taken by value and grown as a local copy. T is deduced from it alone, which is
// why the second argument can be a plain braced list of texts.
template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Displays as "passo x falhou: boom". No step kind is called x, so the rows can show that
// failedStep comes from the step being run, while error is the text of whatever the effect
// returned.
const InstallError kBoom = InstallError::step("x", "boom");

std::vector<std::string> log_lines(const install::layout::Suite& suite) {
  std::vector<std::string> lines;
  const auto text = util::read_file(suite.launcher_log());
  // A missing log counts as no lines and not as an error, which suits the rows that end before the
  // first call.
  if (!text) {
    return lines;
  }
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first space only, which keeps the two-space indent that the expected lines start
    // with. A line without a space stays whole, because npos + 1 wraps to 0.
    lines.push_back(line.substr(line.find(' ') + 1));  // drop the time stamp
  }
  return lines;
}

// One plan, the scripted surroundings it runs in, and three expected views of the run. A field
// that a row leaves out stays empty, and for calls and log that is an expectation too: nothing may
// have been called or logged. The rows use designated initialisers, which must follow the order of
// declaration, so moving a field here breaks them.
struct RunCase {
  const char* name;
  std::string plan;
  // The key selects the call that fails. A plain name such as "migrate" goes by the kind of call,
  // "stop c" picks the stop of service c, and a number picks one call in order: "backup#3" lets
  // two backups succeed and fails the third, "stop#2" spares the plan's own stop and fails the one
  // made by the rollback.
  std::map<std::string, InstallError> failures{};
  // The number of cancel checks answered with no before the answer turns to yes. With 2 in the
  // usual plan, backup and stop run, the third check says yes, and archive becomes the failed step
  // although it was not called. With 5 the checks are used up once the swap begins, no sixth is
  // made, and the install succeeds. 0 cancels at the first check, and nullopt leaves cancel out.
  std::optional<int> cancel_after;
  // A failure whose undo works gives rolled_back, also when there was nothing to undo, and a
  // cancel whose undo works gives cancelled. A failed undo call gives failed even after a cancel,
  // and so does a failure that needs a ZIP or dump the plan did not make. error stays that of the
  // step that ended the plan; trouble during the undo goes into recovery. A refused app name is
  // failed with a null failedStep, because no step had been reached.
  std::string outcome;
  std::vector<std::string> calls{};
  // Without time stamps. A failed call leaves a FALHOU line with its error text, but a step
  // refused before its call leaves none, so the reason for such a failure stands in the outcome
  // alone. Undo calls are logged like those of the plan.
  std::vector<std::string> log{};
  // Services that run before the install.
  std::set<std::string> running{};
  // Services that do not run before the install (the others count as running for a stop).
  std::set<std::string> not_running{};
};

// The rows fix this undo order: stop what the plan started, restore the code, restore the
// database, start what the plan stopped. Code and data are thus put back before the services
// return. A failed undo call does not end the undo; the later ones are still made. Both service
// lists are worked through newest first: after stops of a, b and a again, a failing stop of c
// leads to start b, start a, since a keeps its first place and c was not recorded.
std::vector<RunCase> run_cases() {
  // What is undone depends on what was recorded on the way. swap and migrate count as soon as they
  // are called, because a call that fails may have done half its work. run_script counts only once
  // its path is resolved, so a refused path leaves the database alone. A stop counts if it ended a
  // running service, a start if it launched one. A service that the plan started and later stopped
  // is not stopped again, but it is started at the end like other stopped services.
  return {
      {.name = "no steps: succeeded, nothing called, not even the cancel check",
       .plan = R"({"app":"pelto-sarn","toVersion":"1","steps":[]})",
       .cancel_after = 0,
       .outcome = R"({"status":"succeeded","failedStep":null,"error":null,"backupId":null,"recovery":[]})"},
      {.name = "upper-case app name refused before anything",
       .plan = R"({"app":"Pelto","toVersion":"1","steps":[{"kind":"backup"}]})",
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"failed","failedStep":null,"error":"nome de aplicativo inválido: Pelto","backupId":null,"recovery":[]})"},
      {.name = "61-byte app name refused",
       .plan = R"({"app":")" + std::string(61, 'a') + R"(","toVersion":"1","steps":[{"kind":"backup"}]})",
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"failed","failedStep":null,"error":"nome de aplicativo inválido: )" +
                  std::string(61, 'a') + R"(","backupId":null,"recovery":[]})"},
      {.name = "leading dash refused",
       .plan = R"({"app":"-x","toVersion":"1","steps":[{"kind":"backup"}]})",
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"failed","failedStep":null,"error":"nome de aplicativo inválido: -x","backupId":null,"recovery":[]})"},
      {.name = "usual update runs through",
       .plan = kUsual,
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"succeeded","failedStep":null,"error":null,"backupId":"bk-1","recovery":[]})",
       .calls = usual_calls_through("healthcheck"),
       .log = usual_log_through("end")},
      {.name = "no fromVersion archives as desconhecida",
       .plan = R"({"app":"pelto-sarn","toVersion":"2","steps":[{"kind":"archive"}]})",
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"succeeded","failedStep":null,"error":null,"backupId":null,"recovery":[]})",
       .calls = {"cancelled", "archive pelto-sarn desconhecida"},
       .log = {"  archive desconhecida ok"}},
      {.name = "healthcheck fails: the started app is stopped, code and database restored, the app started again",
       .plan = kUsual,
       .failures = {{"healthcheck", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"healthcheck","error":"passo x falhou: boom","backupId":"bk-1",)"
           R"("recovery":["serviço pelto-sarn parado","código restaurado do ZIP","banco restaurado do dump",)"
           R"("serviço pelto-sarn de volta no ar"]})",
       .calls = concat(usual_calls_through("healthcheck"),
                       {"stop pelto-sarn", "restore_app pelto-sarn /data/backups/pelto-sarn-1.3.0.zip",
                        "restore_database pelto-sarn bk-1", "start pelto-sarn"}),
       .log = concat(usual_log_through("healthcheck"),
                     {"  healthcheck http://127.0.0.1:3000/health FALHOU: passo x falhou: boom", "  stop pelto-sarn ok",
                      "  restore_app /data/backups/pelto-sarn-1.3.0.zip ok", "  restore_database bk-1 ok",
                      "  start pelto-sarn ok"})},
      {.name = "migrate fails: code and database restored, the stopped app started again",
       .plan = kUsual,
       .failures = {{"migrate", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"migrate","error":"passo x falhou: boom","backupId":"bk-1",)"
           R"("recovery":["código restaurado do ZIP","banco restaurado do dump","serviço pelto-sarn de volta no ar"]})",
       .calls = concat(usual_calls_through("migrate"), {"restore_app pelto-sarn /data/backups/pelto-sarn-1.3.0.zip",
                                                        "restore_database pelto-sarn bk-1", "start pelto-sarn"}),
       .log = concat(usual_log_through("migrate"),
                     {"  migrate FALHOU: passo x falhou: boom", "  restore_app /data/backups/pelto-sarn-1.3.0.zip ok",
                      "  restore_database bk-1 ok", "  start pelto-sarn ok"})},
      {.name = "a swap failing half-way counts as swapped",
       .plan = kUsual,
       .failures = {{"swap", InstallError::io("No space left on device")}},
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"rolled_back","failedStep":"swap","error":"erro de arquivo: No space left on device",)"
                  R"("backupId":"bk-1","recovery":["código restaurado do ZIP","serviço pelto-sarn de volta no ar"]})",
       .calls = concat(usual_calls_through("swap"),
                       {"restore_app pelto-sarn /data/backups/pelto-sarn-1.3.0.zip", "start pelto-sarn"}),
       .log = concat(usual_log_through("swap"),
                     {"  swap 1.4.0 FALHOU: erro de arquivo: No space left on device",
                      "  restore_app /data/backups/pelto-sarn-1.3.0.zip ok", "  start pelto-sarn ok"})},
      {.name = "swap without archive: nothing to restore the code from",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"extract"},{"kind":"swap"},
           {"kind":"healthcheck","url":"http://localhost/"}]})",
       .failures = {{"healthcheck", kBoom}},
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"failed","failedStep":"healthcheck","error":"passo x falhou: boom","backupId":null,)"
                  R"("recovery":["sem ZIP para restaurar: o roteiro não tinha o passo archive"]})",
       .calls = {"cancelled", "extract a 2", "cancelled", "swap a 2", "healthcheck a http://localhost/ 60000"},
       .log = {"  extract 2 ok", "  swap 2 ok", "  healthcheck http://localhost/ FALHOU: passo x falhou: boom"}},
      {.name = "migrate without backup: nothing to restore the database from",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"migrate","timeout_ms":5}]})",
       .failures = {{"migrate", kBoom}},
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"failed","failedStep":"migrate","error":"passo x falhou: boom","backupId":null,)"
                  R"("recovery":["sem dump para restaurar: o roteiro não tinha o passo backup"]})",
       .calls = {"cancelled", "migrate a 5"},
       .log = {"  migrate FALHOU: passo x falhou: boom"}},
      {.name = "cancelled while the extract downloads",
       .plan = kUsual,
       .failures = {{"extract", InstallError::cancelled()}},
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"cancelled","failedStep":"extract","error":"cancelado pelo usuário","backupId":"bk-1",)"
                  R"("recovery":["serviço pelto-sarn de volta no ar"]})",
       .calls = concat(usual_calls_through("extract"), {"start pelto-sarn"}),
       .log = concat(usual_log_through("extract"),
                     {"  extract 1.4.0 FALHOU: cancelado pelo usuário", "  start pelto-sarn ok"})},
      {.name = "cancel noticed before a step: that step is the failed one",
       .plan = kUsual,
       .cancel_after = 2,
       .outcome = R"({"status":"cancelled","failedStep":"archive","error":"cancelado pelo usuário","backupId":"bk-1",)"
                  R"("recovery":["serviço pelto-sarn de volta no ar"]})",
       .calls = concat(usual_calls_through("stop"), {"cancelled", "start pelto-sarn"}),
       .log = concat(usual_log_through("archive"), {"  start pelto-sarn ok"})},
      {.name = "a first install cancelled: its stop ended nothing, so the rollback starts nothing",
       .plan = R"({"app":"pelto-bravik","toVersion":"1.0.0","steps":[{"kind":"stop","service":"pelto-bravik"},)"
               R"({"kind":"extract"},{"kind":"swap"},{"kind":"start","service":"pelto-bravik"}]})",
       .failures = {{"extract", InstallError::cancelled()}},
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"cancelled","failedStep":"extract","error":"cancelado pelo usuário","backupId":null,)"
                  R"("recovery":[]})",
       .calls = {"cancelled", "stop pelto-bravik", "cancelled", "extract pelto-bravik 1.0.0"},
       .log = {"  stop pelto-bravik ok", "  extract 1.0.0 FALHOU: cancelado pelo usuário"},
       .not_running = {"pelto-bravik"}},
      {.name = "cancel before the install begins: no step runs",
       .plan = kUsual,
       .cancel_after = 0,
       .outcome =
           R"({"status":"cancelled","failedStep":"backup","error":"cancelado pelo usuário","backupId":null,"recovery":[]})",
       .calls = {"cancelled"}},
      {.name = "cancel after the swap: the rest still runs and the install succeeds",
       .plan = kUsual,
       .cancel_after = 5,
       .outcome = R"({"status":"succeeded","failedStep":null,"error":null,"backupId":"bk-1","recovery":[]})",
       .calls = usual_calls_through("healthcheck"),
       .log = usual_log_through("end")},
      {.name = "a cancel whose undo fails ends failed",
       .plan = kUsual,
       .failures = {{"start", kBoom}},
       .cancel_after = 3,
       .outcome = R"({"status":"failed","failedStep":"extract","error":"cancelado pelo usuário","backupId":"bk-1",)"
                  R"("recovery":["FALHA ao subir pelto-sarn: passo x falhou: boom"]})",
       .calls = concat(usual_calls_through("archive"), {"cancelled", "start pelto-sarn"}),
       .log = concat(usual_log_through("extract"), {"  start pelto-sarn FALHOU: passo x falhou: boom"})},
      {.name = "failure at the first step: nothing to undo",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"backup"},{"kind":"migrate"}]})",
       .failures = {{"backup", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"backup","error":"passo x falhou: boom","backupId":null,"recovery":[]})",
       .calls = {"cancelled", "backup a"},
       .log = {"  backup FALHOU: passo x falhou: boom"}},
      {.name = "run_script before any extract: no call, no line, database untouched",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"backup"},{"kind":"run_script","path":"x.js"}]})",
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"run_script","error":)"
           R"("passo run_script falhou: nenhum artefato extraído: o passo extract não rodou","backupId":"bk-1","recovery":[]})",
       .calls = {"cancelled", "backup a", "cancelled"},
       .log = {"  backup ok"}},
      {.name = "run_script with a refused path: no call, database untouched",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"extract"},{"kind":"run_script","path":"../x.js"}]})",
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"run_script","error":)"
           R"("caminho de script recusado (../x.js): caminho não pode subir de diretório","backupId":null,"recovery":[]})",
       .calls = {"cancelled", "extract a 2", "cancelled"},
       .log = {"  extract 2 ok"}},
      {.name = "run_script runs the resolved path; its failure restores the database",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"backup"},{"kind":"extract"},
           {"kind":"run_script","path":"dist/seed.js","timeout_ms":7}]})",
       .failures = {{"run_script", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"run_script","error":"passo x falhou: boom","backupId":"bk-1",)"
           R"("recovery":["banco restaurado do dump"]})",
       .calls = {"cancelled", "backup a", "cancelled", "extract a 2", "cancelled",
                 "run_script /data/downloads/a_2/dist/seed.js 7", "restore_database a bk-1"},
       .log = {"  backup ok", "  extract 2 ok",
               "  run_script /data/downloads/a_2/dist/seed.js FALHOU: passo x falhou: boom",
               "  restore_database bk-1 ok"}},
      {.name = "healthcheck outside loopback fails without calling it",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"healthcheck","url":"https://localhost/"}]})",
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"healthcheck","error":"healthcheck fora de loopback: https://localhost/",)"
           R"("backupId":null,"recovery":[]})",
       .calls = {"cancelled"}},
      {.name = "the largest time-out is passed on unchanged",
       .plan =
           R"({"app":"a","toVersion":"2","steps":[{"kind":"healthcheck","url":"http://localhost/","timeout_ms":18446744073709551615}]})",
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"succeeded","failedStep":null,"error":null,"backupId":null,"recovery":[]})",
       .calls = {"cancelled", "healthcheck a http://localhost/ 18446744073709551615"},
       .log = {"  healthcheck http://localhost/ ok"}},
      {.name = "a second backup replaces the id; a failed one keeps the last",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"backup"},{"kind":"backup"},{"kind":"backup"}]})",
       .failures = {{"backup#3", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"backup","error":"passo x falhou: boom","backupId":"bk-2","recovery":[]})",
       .calls = {"cancelled", "backup a", "cancelled", "backup a", "cancelled", "backup a"},
       .log = {"  backup ok", "  backup ok", "  backup FALHOU: passo x falhou: boom"}},
      {.name = "every stopped service is started again, newest first",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"stop","service":"a"},{"kind":"stop","service":"b"},
           {"kind":"stop","service":"a"},{"kind":"stop","service":"c"},{"kind":"migrate"}]})",
       .failures = {{"stop c", kBoom}},
       .cancel_after = std::nullopt,
       .outcome = R"({"status":"rolled_back","failedStep":"stop","error":"passo x falhou: boom","backupId":null,)"
                  R"("recovery":["serviço b de volta no ar","serviço a de volta no ar"]})",
       .calls = {"cancelled", "stop a", "cancelled", "stop b", "cancelled", "stop a", "cancelled", "stop c", "start b",
                 "start a"},
       .log = {"  stop a ok", "  stop b ok", "  stop a ok", "  stop c FALHOU: passo x falhou: boom", "  start b ok",
               "  start a ok"}},
      {.name = "services the plan started are stopped before the restore, newest first",
       .plan = R"({"app":"pelto-sarn","fromVersion":"1","toVersion":"2","steps":[
           {"kind":"stop","service":"pelto-bravik"},{"kind":"stop","service":"pelto-sarn"},{"kind":"archive"},
           {"kind":"extract"},{"kind":"swap"},{"kind":"start","service":"pelto-sarn"},
           {"kind":"start","service":"pelto-bravik"},{"kind":"healthcheck","url":"http://localhost/"}]})",
       .failures = {{"healthcheck", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"healthcheck","error":"passo x falhou: boom","backupId":null,)"
           R"("recovery":["serviço pelto-bravik parado","serviço pelto-sarn parado","código restaurado do ZIP",)"
           R"("serviço pelto-sarn de volta no ar","serviço pelto-bravik de volta no ar"]})",
       .calls = {"cancelled", "stop pelto-bravik", "cancelled", "stop pelto-sarn", "cancelled", "archive pelto-sarn 1",
                 "cancelled", "extract pelto-sarn 2", "cancelled", "swap pelto-sarn 2", "start pelto-sarn",
                 "start pelto-bravik", "healthcheck pelto-sarn http://localhost/ 60000", "stop pelto-bravik",
                 "stop pelto-sarn", "restore_app pelto-sarn /data/backups/pelto-sarn-1.zip", "start pelto-sarn",
                 "start pelto-bravik"},
       .log = {"  stop pelto-bravik ok", "  stop pelto-sarn ok", "  archive 1 ok", "  extract 2 ok", "  swap 2 ok",
               "  start pelto-sarn ok", "  start pelto-bravik ok",
               "  healthcheck http://localhost/ FALHOU: passo x falhou: boom", "  stop pelto-bravik ok",
               "  stop pelto-sarn ok", "  restore_app /data/backups/pelto-sarn-1.zip ok", "  start pelto-sarn ok",
               "  start pelto-bravik ok"}},
      {.name = "a service started and then stopped by the plan is not stopped again",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"start","service":"s"},{"kind":"stop","service":"s"},
           {"kind":"migrate"}]})",
       .failures = {{"migrate", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"failed","failedStep":"migrate","error":"passo x falhou: boom","backupId":null,)"
           R"("recovery":["sem dump para restaurar: o roteiro não tinha o passo backup","serviço s de volta no ar"]})",
       .calls = {"cancelled", "start s", "cancelled", "stop s", "cancelled", "migrate a 600000", "start s"},
       .log = {"  start s ok", "  stop s ok", "  migrate FALHOU: passo x falhou: boom", "  start s ok"}},
      {.name = "a failed restore and a successful restart: both lines, failed",
       .plan = kUsual,
       .failures = {{"migrate", kBoom}, {"restore_app", InstallError::step("archive", "zip quebrado")}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"failed","failedStep":"migrate","error":"passo x falhou: boom","backupId":"bk-1",)"
           R"("recovery":["FALHA ao restaurar o código: passo archive falhou: zip quebrado","banco restaurado do dump",)"
           R"("serviço pelto-sarn de volta no ar"]})",
       .calls = concat(usual_calls_through("migrate"), {"restore_app pelto-sarn /data/backups/pelto-sarn-1.3.0.zip",
                                                        "restore_database pelto-sarn bk-1", "start pelto-sarn"}),
       .log = concat(usual_log_through("migrate"),
                     {"  migrate FALHOU: passo x falhou: boom",
                      "  restore_app /data/backups/pelto-sarn-1.3.0.zip FALHOU: passo archive falhou: zip quebrado",
                      "  restore_database bk-1 ok", "  start pelto-sarn ok"})},
      {.name = "stopping a started service fails: the rest still runs, failed",
       .plan = kUsual,
       .failures = {{"healthcheck", kBoom}, {"stop#2", InstallError::step("stop", "sem permissão")}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"failed","failedStep":"healthcheck","error":"passo x falhou: boom","backupId":"bk-1",)"
           R"("recovery":["FALHA ao parar pelto-sarn: passo stop falhou: sem permissão","código restaurado do ZIP",)"
           R"("banco restaurado do dump","serviço pelto-sarn de volta no ar"]})",
       .calls = concat(usual_calls_through("healthcheck"),
                       {"stop pelto-sarn", "restore_app pelto-sarn /data/backups/pelto-sarn-1.3.0.zip",
                        "restore_database pelto-sarn bk-1", "start pelto-sarn"}),
       .log = concat(usual_log_through("healthcheck"),
                     {"  healthcheck http://127.0.0.1:3000/health FALHOU: passo x falhou: boom",
                      "  stop pelto-sarn FALHOU: passo stop falhou: sem permissão",
                      "  restore_app /data/backups/pelto-sarn-1.3.0.zip ok", "  restore_database bk-1 ok",
                      "  start pelto-sarn ok"})},
      {.name = "a database restore that fails",
       .plan = kUsual,
       .failures = {{"migrate", kBoom},
                    {"restore_database", InstallError::step("restore_database", "código Some(1): x")}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"failed","failedStep":"migrate","error":"passo x falhou: boom","backupId":"bk-1",)"
           R"("recovery":["código restaurado do ZIP","FALHA ao restaurar o banco: passo restore_database falhou: )"
           R"(código Some(1): x","serviço pelto-sarn de volta no ar"]})",
       .calls = concat(usual_calls_through("migrate"), {"restore_app pelto-sarn /data/backups/pelto-sarn-1.3.0.zip",
                                                        "restore_database pelto-sarn bk-1", "start pelto-sarn"}),
       .log = concat(usual_log_through("migrate"),
                     {"  migrate FALHOU: passo x falhou: boom", "  restore_app /data/backups/pelto-sarn-1.3.0.zip ok",
                      "  restore_database bk-1 FALHOU: passo restore_database falhou: código Some(1): x",
                      "  start pelto-sarn ok"})},
      {.name = "a start that found its service running launched nothing: the rollback leaves it running",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"start","service":"s"},
           {"kind":"healthcheck","url":"http://localhost/"}]})",
       .failures = {{"healthcheck", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"healthcheck","error":"passo x falhou: boom","backupId":null,)"
           R"("recovery":[]})",
       .calls = {"cancelled", "start s", "cancelled", "healthcheck a http://localhost/ 60000"},
       .log = {"  start s ok", "  healthcheck http://localhost/ FALHOU: passo x falhou: boom"},
       .running = {"s"}},
      {.name = "a service stopped by the plan and started again is stopped by the rollback and started once more",
       .plan = R"({"app":"a","toVersion":"2","steps":[{"kind":"stop","service":"s"},{"kind":"start","service":"s"},
           {"kind":"healthcheck","url":"http://localhost/"}]})",
       .failures = {{"healthcheck", kBoom}},
       .cancel_after = std::nullopt,
       .outcome =
           R"({"status":"rolled_back","failedStep":"healthcheck","error":"passo x falhou: boom","backupId":null,)"
           R"("recovery":["serviço s parado","serviço s de volta no ar"]})",
       .calls = {"cancelled", "stop s", "cancelled", "start s", "cancelled", "healthcheck a http://localhost/ 60000",
                 "stop s", "start s"},
       .log = {"  stop s ok", "  start s ok", "  healthcheck http://localhost/ FALHOU: passo x falhou: boom",
               "  stop s ok", "  start s ok"},
       .running = {"s"}},
  };
}

TEST(Run, CarriesOutPlansAndRollsBackInItsFixedOrder) {
  for (const auto& c : run_cases()) {
    // The checks below carry no text of their own, so this names the row when one fails. A failed
    // EXPECT lets the loop go on, whereas the ASSERT on the plan ends the whole test.
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that log_lines sees the lines of this run alone.
    testing_support::TempDir dir;
    const install::layout::Suite suite{dir.path() / "root"};
    // The effects move into Logged and out of the test's reach. Sharing the script lets the test
    // set it up beforehand and read its calls afterwards.
    auto script = std::make_shared<testing_support::EffectsScript>();
    script->cancel_after = c.cancel_after;
    script->failures = c.failures;
    // A service in neither set counts as running for a stop and as not running for a start, so in
    // plain rows both are recorded for the undo. With s in running, a first start of s finds it up
    // and the rollback leaves it alone. With pelto-bravik in not_running, its stop ends nothing,
    // and a cancelled first install starts nothing.
    script->running = c.running;
    script->not_running = c.not_running;
    // Logged passes the calls on and writes their results to the suite's launcher log. It is the
    // real wrapper and not a double, so the rows also pin the wording of its lines.
    install::log::Logged effects(std::make_unique<testing_support::ScriptedEffects>(script), suite);

    const auto plan = Plan::parse(c.plan);
    ASSERT_THAT(plan, IsOk());
    // A plan that fails is no error of run: it comes back as an Outcome like a success, so there
    // is nothing to check before reading it.
    const Outcome outcome = install::executor::run(*plan, effects);

    EXPECT_EQ(outcome.body(), c.outcome);
    // Whole lists are compared, so an extra call, a lost one or a changed order fails. This
    // catches what the outcome cannot show, such as a cancel check made after the swap.
    EXPECT_EQ(script->calls, c.calls);
    // Read while effects still exists, so the lines must be in the file by the time run returns
    // and not only when Logged is destroyed.
    EXPECT_EQ(log_lines(suite), c.log);
  }
}

TEST(Rollback, WithNothingRecordedCallsNothing) {
  auto script = std::make_shared<testing_support::EffectsScript>();
  testing_support::ScriptedEffects effects(script);
  // Calls rollback directly with an empty record, the state of a plan that ended before it changed
  // anything. The step name goes into failedStep as given, and the status follows from the error:
  // a cancel with nothing to undo stays cancelled. The scripted effects are used without Logged
  // because no log is compared.
  const auto outcome =
      install::executor::rollback("a", effects, install::executor::UndoRecord{}, "stop", InstallError::cancelled());
  EXPECT_EQ(
      outcome.body(),
      R"({"status":"cancelled","failedStep":"stop","error":"cancelado pelo usuário","backupId":null,"recovery":[]})");
  // Not even a cancel check is made. The run rows agree: none of them expects one once the undo
  // has begun.
  EXPECT_TRUE(script->calls.empty());
}

}  // namespace
