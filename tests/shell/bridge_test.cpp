// The dispatcher behind the real bridge: the page calls commands and hears the events that
// worker threads and the local driver API's callback emit.
#include "framework/app_harness.h"
#include "shell/despachar_comando.h"
#include "shell/preparar_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using framework_test::AppHarness;
using framework_test::Json;
using shell::Comando;
using namespace std::chrono_literals;

nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

TEST(Dispatch, CommandsAndEventsThroughTheBridge) {
  AppHarness harness("dispatch", "index.html?scenario=dispatch");
  std::atomic<bool> pooled_on_worker{false};
  std::atomic<int> waiting{0};
  std::map<std::string, std::function<Comando(const framework::AppHandle&)>> table;
  table["agora"] = [](const framework::AppHandle&) {
    return Comando{true, [](const Json& args) -> util::Expected<Json, std::string> { return args; }};
  };
  table["no_pool"] = [&](const framework::AppHandle&) {
    return Comando{false, [&](const Json& args) -> util::Expected<Json, std::string> {
                     pooled_on_worker = g_main_context_is_owner(g_main_context_default()) == FALSE;
                     return args["platform"];
                   }};
  };
  table["falha"] = [](const framework::AppHandle&) {
    return Comando{false, [](const Json&) -> util::Expected<Json, std::string> {
                     return std::unexpected(std::string("HOME não está definida"));
                   }};
  };
  table["panico"] = [](const framework::AppHandle&) {
    return Comando{false, [](const Json&) -> util::Expected<Json, std::string> { throw std::runtime_error("boom"); }};
  };
  table["espera"] = [&](const framework::AppHandle&) {
    return Comando{false, [&](const Json& args) -> util::Expected<Json, std::string> {
                     ++waiting;
                     for (int i = 0; i < 250 && waiting < 2; ++i) {
                       std::this_thread::sleep_for(20ms);
                     }
                     return Json{{"id", args["id"]}, {"together", waiting.load() >= 2}};
                   }};
  };
  table["progresso"] = [](const framework::AppHandle& app) {
    return Comando{false, [app](const Json&) -> util::Expected<Json, std::string> {
                     for (int i = 1; i <= 3; ++i) {
                       app.emit("download-progress",
                                Json{{"platform", "pelto-sarn"}, {"downloaded", i * 100}, {"total", nullptr}});
                     }
                     return Json(nullptr);
                   }};
  };
  table["driver"] = [](const framework::AppHandle& app) {
    return Comando{false, [app](const Json&) -> util::Expected<Json, std::string> {
                     shell::pedir_driver(app, "impressora-elgin@1.2.0", "linux-x64");
                     return Json(nullptr);
                   }};
  };
  const auto find = [&table](const framework::AppHandle& app, std::string_view name) -> std::optional<Comando> {
    const auto it = table.find(std::string(name));
    return it == table.end() ? std::nullopt : std::optional(it->second(app));
  };
  harness.fallback([&find](const framework::AppHandle& app, framework::Invoke& invoke) {
    return shell::despachar_comando(app, invoke, find);
  });

  harness.run([&](const framework::AppHandle&) {
    const auto report = harness.report("dispatch");
    ASSERT_TRUE(report);
    const Json& r = *report;
    ASSERT_EQ(r.value("name", ""), "dispatch") << r.dump();
    EXPECT_EQ(r["instant"], Json({{"ok", {{"x", "y"}}}}));
    EXPECT_EQ(r["pooled"], Json({{"ok", "pelto-sarn"}}));
    EXPECT_EQ(r["fails"], Json({{"err", "HOME não está definida"}}));
    EXPECT_EQ(r["panics"], Json({{"err", "tarefa panico interrompida: boom"}}));
    EXPECT_EQ(r["unknown"], Json({{"err", "comando sumido não encontrado"}}));
    EXPECT_EQ(r["otherCase"], Json({{"err", "comando AGORA não encontrado"}}));
    EXPECT_EQ(r["trailingBlank"], Json({{"err", "comando agora  não encontrado"}}));
    EXPECT_EQ(plain(r["overlap"]),
              plain(Json({{"ok", {{{"id", 1}, {"together", true}}, {{"id", 2}, {"together", true}}}}})));
    EXPECT_EQ(plain(r["progress"]), plain(Json::parse(R"([
      {"platform": "pelto-sarn", "downloaded": 100, "total": null},
      {"platform": "pelto-sarn", "downloaded": 200, "total": null},
      {"platform": "pelto-sarn", "downloaded": 300, "total": null}])")));
    EXPECT_EQ(r["drivers"], Json::parse(R"([{"keys": ["package", "target"],
      "payload": {"package": "impressora-elgin@1.2.0", "target": "linux-x64"}}])"));
  });
  EXPECT_TRUE(pooled_on_worker);
}

}  // namespace
