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
using framework_test::unordered;
using shell::Comando;
using namespace std::chrono_literals;
using Unordered = nlohmann::json;

// The page runs its `dispatch` scenario, calls each command in the table and sends back one
// report, which is checked while the app is still running. Each key of the report stands for one
// kind of call.
TEST(Dispatch, CommandsAndEventsThroughTheBridge) {
  AppHarness harness("dispatch", "index.html?scenario=dispatch");
  // Atomic, like `waiting`, because command bodies write it on worker threads.
  std::atomic<bool> pooled_on_worker{false};
  std::atomic<int> waiting{0};
  // Each entry builds its command from the app handle, so a body that emits events can keep a
  // handle of its own.
  std::map<std::string, std::function<Comando(const framework::AppHandle&)>> table;
  table["agora"] = [](const framework::AppHandle&) {
    // `true` marks an instant command, answered on the calling thread; `false` sends the body to
    // the pool.
    return Comando{true, [](const Json& args) -> util::Expected<Json, std::string> { return args; }};
  };
  table["no_pool"] = [&](const framework::AppHandle&) {
    return Comando{false, [&](const Json& args) -> util::Expected<Json, std::string> {
                     // The thread running the GLib main loop owns the default context, so FALSE
                     // here means that the body runs on another thread.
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
                     // Counted before waiting: the second call to arrive brings it to 2 and frees
                     // both.
                     ++waiting;
                     // Both calls run at once: each waits for the other (a pool that ran them
                     // one after the other answers false after the ceiling).
                     const auto ceiling = std::chrono::steady_clock::now() + 30s;
                     while (waiting < 2 && std::chrono::steady_clock::now() < ceiling) {
                       std::this_thread::sleep_for(5ms);
                     }
                     return Json{{"id", args["id"]}, {"together", waiting.load() >= 2}};
                   }};
  };
  table["progresso"] = [](const framework::AppHandle& app) {
    // The handle is captured by value because the body runs later, on a worker, when the reference
    // passed to the factory may no longer be valid.
    return Comando{false, [app](const Json&) -> util::Expected<Json, std::string> {
                     for (int i = 1; i <= 3; ++i) {
                       // Three events with 100, 200 and 300 downloaded; the page must receive them
                       // in that order, with `total` as null.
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
  // Matches the name exactly and builds a new command per call. On nullopt the dispatcher leaves
  // the call unanswered, and the framework replies that the command was not found.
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
    // Converted to plain nlohmann::json, whose objects compare without regard to key order.
    const Unordered r = unordered(*report);
    ASSERT_EQ(r.value("name", ""), "dispatch") << r.dump();
    EXPECT_EQ(r["instant"], Unordered({{"ok", {{"x", "y"}}}}));
    EXPECT_EQ(r["pooled"], Unordered({{"ok", "pelto-sarn"}}));
    EXPECT_EQ(r["fails"], Unordered({{"err", "HOME não está definida"}}));
    // The exception's text reaches the page behind the command's name; the throw does not end the
    // worker or the app.
    EXPECT_EQ(r["panics"], Unordered({{"err", "tarefa panico interrompida: boom"}}));
    EXPECT_EQ(r["unknown"], Unordered({{"err", "comando sumido não encontrado"}}));
    EXPECT_EQ(r["otherCase"], Unordered({{"err", "comando AGORA não encontrado"}}));
    // Two blanks before "não": one belongs to the name as called, which is not trimmed.
    EXPECT_EQ(r["trailingBlank"], Unordered({{"err", "comando agora  não encontrado"}}));
    // `together` is true in both answers only if the two bodies were in the pool at the same time.
    EXPECT_EQ(r["overlap"], Unordered({{"ok", {{{"id", 1}, {"together", true}}, {{"id", 2}, {"together", true}}}}}));
    EXPECT_EQ(r["progress"], Unordered::parse(R"([
      {"platform": "pelto-sarn", "downloaded": 100, "total": null},
      {"platform": "pelto-sarn", "downloaded": 200, "total": null},
      {"platform": "pelto-sarn", "downloaded": 300, "total": null}])"));
    // The payload's keys also in the order the page saw them: the order the backend wrote.
    EXPECT_EQ(r["drivers"], Unordered::parse(R"([{"keys": ["package", "target"],
      "payload": {"package": "impressora-elgin@1.2.0", "target": "linux-x64"}}])"));
  });
  EXPECT_TRUE(pooled_on_worker);
}

}  // namespace
