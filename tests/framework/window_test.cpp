// The framework's window, pages, bridge and navigation rules, with a real window under Xvfb.
#include "framework/app.h"
#include "framework/app_harness.h"
#include "framework/update_server.h"
#include "support/gui/child.h"
#include "support/gui/x11.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace {

using framework_test::AppHarness;
using framework_test::Json;
using framework_test::on_ui;
using framework_test::unordered;
using testing_support::X11;
using namespace std::chrono_literals;

// Four base64 characters carry at most three bytes, so a buffer as long as the text is enough.
// "YWJj" gets four bytes, decodes to three, and is cut to "abc".
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string. Bad input marks the test failed and the function still returns.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

// The path is joined without a separator, so it must begin with a slash, as "/index.html" does. A
// file that cannot be read gives a text that then shows up in the caller's comparison.
std::string fixture_file(const std::string& path) {
  return util::read_file(std::string(PELTO_FRAMEWORK_FIXTURE_DIR) + path).value_or("<missing>");
}

// A stand-in for xdg-open first on PATH: records its arguments, one call a line.
class FakeOpener {
 public:
  // The directory goes in front of the old PATH, so a lookup of xdg-open finds the script first
  // while other programs are still found.
  FakeOpener() : path_env_("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str()) {
    const auto script = dir_.path() / "xdg-open";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be run. "$*" joins the arguments with spaces into one line, and >> keeps the lines of
    // earlier calls.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls_file().string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::filesystem::path calls_file() const { return dir_.path() / "calls"; }
  // The file does not exist until the first call; empty text takes its place, so this can be
  // polled from the start.
  std::vector<std::string> calls() const {
    return testing_support::lines_of(util::read_file(calls_file()).value_or(""));
  }

 private:
  // Must stay declared before path_env_, whose initialiser reads the directory's path. Destruction
  // runs the other way round, so the environment is dealt with while the directory still exists.
  testing_support::TempDir dir_;
  testing_support::ScopedEnv path_env_;
};

TEST(Window, OpensCentredWithItsSizeMinimumTitleIconAndBackground) {
  AppHarness harness("window", "index.html?scenario=idle");
  const int status = harness.run([&](const framework::AppHandle&) {
    // An ASSERT in the driver only leaves the lambda: run still returns, and the status check at
    // the end of the test is still made.
    ASSERT_TRUE(harness.report("idle"));
    X11 x11;
    const auto window = x11.find_window("Pelto Teste window", testing_support::kPatience);
    ASSERT_TRUE(window);
    const auto geometry = x11.geometry(*window);
    EXPECT_EQ(geometry.width, 1000);
    EXPECT_EQ(geometry.height, 700);
    EXPECT_EQ(geometry.x, (x11.screen_width() - 1000) / 2);
    EXPECT_EQ(geometry.y, (x11.screen_height() - 700) / 2);
    EXPECT_EQ(x11.min_size(*window), std::make_pair(640, 480));
    EXPECT_TRUE(x11.has_icon(*window));

    // The page draws an orange box on nothing else: the rest is the window's background.
    testing_support::Capture shot;
    // The window can be on screen before the page has painted, so captures repeat until the box's
    // colour appears. The last one stays in shot, and the checks below all read that same picture.
    ASSERT_TRUE(testing_support::eventually([&] {
      shot = x11.capture(geometry);
      return shot.at(150, 150) == 0xe2540c;
    }));
    EXPECT_EQ(shot.at(800, 600), 0x0b0b0eu);
    EXPECT_EQ(shot.at(5, 5), 0x0b0b0eu);
    EXPECT_GT(shot.colours(), 3u);
    EXPECT_TRUE(shot.save_png(std::filesystem::path(PELTO_TEST_BINARY_DIR) / "framework_window.png"));

    // Smaller than the minimum is refused; larger is fine.
    on_ui([&] {
      for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
        // g_strcmp0 accepts null, which a toplevel without a title returns.
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "Pelto Teste window") == 0) {
          gtk_window_resize(GTK_WINDOW(item->data), 300, 200);
        }
      }
    });
    X11::Geometry small;
    // The resize takes effect some time after the request. The first size that differs from
    // 1000x700 must already be the minimum: 300x200 was asked for, and 640x480 is expected.
    EXPECT_TRUE(testing_support::eventually([&] {
      small = x11.geometry(*window);
      return small.width != geometry.width || small.height != geometry.height;
    })) << "the window kept its size";
    EXPECT_EQ(small.width, 640);
    EXPECT_EQ(small.height, 480);
  });
  EXPECT_EQ(status, 0);
}

TEST(Pages, ServedFromTheAssetTableByteForByteWithTypesAndFallbacks) {
  AppHarness harness("assets", "index.html?scenario=assets");
  harness.command("paths", [](const framework::AppHandle&, framework::Invoke& invoke) {
    Json paths = Json::array();
    // The list comes from the asset table itself, so a fixture added there is covered without a
    // change here.
    for (const auto& entry : framework_test::fixture_assets().entries()) {
      paths.push_back(std::string(entry.path));
    }
    invoke.reply.resolve(paths);
  });
  harness.run([&](const framework::AppHandle&) {
    const auto report = harness.report("assets");
    ASSERT_TRUE(report);
    // A report without a name gives "", so this stops with the whole report printed before
    // anything below indexes into it.
    ASSERT_EQ(report->value("name", ""), "assets") << report->dump();
    const auto& files = (*report)["files"];
    // The loop below compares only what the page reported; without this count an empty or partial
    // report would pass.
    EXPECT_EQ(files.size(), framework_test::fixture_assets().entries().size());
    for (const auto& [path, bytes] : files.items()) {
      EXPECT_EQ(base64_decode(bytes.get<std::string>()), fixture_file(path)) << path;
    }
    const auto& types = (*report)["types"];
    EXPECT_EQ(types["/index.html"], "text/html; charset=utf-8");
    EXPECT_EQ(types["/assets/harness.js"], "text/javascript; charset=utf-8");
    EXPECT_EQ(types["/assets/blob.bin"], "application/octet-stream");

    struct Case {
      const char* request;
      const char* served;
    };
    // Three rules are covered: a name without its extension finds the .html file, a directory
    // finds its index with or without the final slash, and anything unknown gets the root
    // index.html, even when it ends in .js.
    const Case cases[] = {
        {"/", "/index.html"},           {"/about", "/about.html"},      {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"}, {"/nao/existe", "/index.html"}, {"/assets/nada.js", "/index.html"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ((*report)["fallbacks"][c.request], fixture_file(c.served)) << c.request;
    }
  });
}

TEST(Bridge, CommandsAnswerAndWorkerEventsArriveInOrder) {
  AppHarness harness("bridge", "index.html?scenario=bridge&events=5000");
  harness.builder().plugin(framework::Extension::Opener);
  // Starts as true so that the check at the end also fails if the pooled job never runs.
  std::atomic<bool> pooled_on_ui{true};
  // Filled by the burst command and joined once run has returned; destroying a thread that is
  // still joinable would end the whole program.
  std::vector<std::thread> emitters;
  harness.command("echo",
                  [](const framework::AppHandle&, framework::Invoke& invoke) { invoke.reply.resolve(invoke.args); });
  harness.command("pooled", [&](const framework::AppHandle& app, framework::Invoke& invoke) {
    // The job may run after this handler has returned, so the reply is moved out of invoke and
    // shared with the closure, and n is read beforehand for the same reason.
    auto reply = std::make_shared<framework::Reply>(std::move(invoke.reply));
    auto n = invoke.args["n"].get<int>();
    ASSERT_TRUE(app.spawn_blocking([&pooled_on_ui, reply, n] {
      // Ownership of the default main context tells whether this is the thread running the loop.
      // The flag is stored before the reply, so it is set by the time the page has its answer.
      pooled_on_ui = g_main_context_is_owner(g_main_context_default()) != FALSE;
      reply->resolve(Json{{"n", n * 2}});
    }));
  });
  harness.command("fails", [](const framework::AppHandle&, framework::Invoke& invoke) {
    invoke.reply.reject("falhou de propósito");
  });
  harness.command("burst", [&](const framework::AppHandle& app, framework::Invoke& invoke) {
    const auto count = invoke.args["count"].get<int>();
    // The handle and the count are captured by value because the thread outlives the handler. The
    // loop index travels as "downloaded", running from 0 to 4999 here, which gives each event its
    // place in the order.
    emitters.emplace_back([app, count] {
      for (int i = 0; i < count; ++i) {
        app.emit("download-progress", Json{{"platform", "pelto-sarn"}, {"downloaded", i}, {"total", count}});
      }
    });
    invoke.reply.resolve(nullptr);
  });
  harness.run([&](const framework::AppHandle&) {
    // A longer wait than the other reports get, since 5000 events have to cross the bridge first.
    const auto report = harness.report("bridge", 60s);
    ASSERT_TRUE(report);
    const Json& r = *report;
    ASSERT_EQ(r.value("name", ""), "bridge") << r.dump();
    EXPECT_EQ(unordered(r["echo"]), unordered(Json({{"ok", {{"a", 1}, {"text", "ação"}}}})));
    EXPECT_EQ(r["pooled"], Json({{"ok", {{"n", 4}}}}));
    EXPECT_EQ(r["fails"], Json({{"err", "falhou de propósito"}}));
    // Three refusals with distinct messages: a command that nobody registered, an operation that
    // is not permitted, and one that is not available.
    EXPECT_EQ(r["unknown"], Json({{"err", "comando nao_existe não encontrado"}}));
    EXPECT_EQ(r["refused"], Json({{"err", "operação não permitida: plugin:process|exit"}}));
    EXPECT_EQ(r["unavailable"], Json({{"err", "operação não disponível: plugin:window|title"}}));
    EXPECT_EQ(r["version"], Json({{"ok", "1.5.3"}}));
    EXPECT_EQ(r["appName"], Json({{"ok", "Pelto Teste"}}));
    EXPECT_EQ(r["identifier"], Json({{"ok", "com.usepelto.test.bridge"}}));
    // The Opener extension is enabled here, so these two are turned down because of their scheme.
    // No FakeOpener is in place in this test.
    EXPECT_EQ(r["fileUrl"], Json({{"err", "endereço não permitido: file:///etc/passwd"}}));
    EXPECT_EQ(r["ftpUrl"], Json({{"err", "endereço não permitido: ftp://example.com/x"}}));
    EXPECT_EQ(unordered(r["events"]),
              unordered(Json({{"received", 5000}, {"inOrder", true}, {"removedListenerCalls", 0}})));
    EXPECT_EQ(r["afterStop"], 5000);
  });
  for (auto& t : emitters) {
    t.join();
  }
  EXPECT_FALSE(pooled_on_ui);
}

TEST(Navigation, StaysOnTheApplicationPagesAndHandsLinksToTheSystem) {
  // Declared before the harness, so that PATH is already changed when the application starts and
  // stays so until it is gone.
  FakeOpener opener;
  testing_support::HttpServer outside;
  // These paths have real answers, so a navigation that got out would succeed and leave a request
  // behind for the check after the run.
  for (const char* path : {"/popup", "/blank", "/same", "/location", "/frame"}) {
    outside.answer(path, 200, "lá fora");
  }
  testing_support::TempDir files;
  std::filesystem::create_directory(files.path() / "pasta");
  const auto file = files.path() / "pasta" / "arquivo.txt";
  ASSERT_TRUE(util::write_file(file, "x"));
  AppHarness harness("navigate", "index.html?scenario=navigate&outside=" + outside.url("") + "&file=" + file.string());
  harness.builder().plugin(framework::Extension::Opener);
  harness.run([&](const framework::AppHandle&) {
    const auto report = harness.report("navigate");
    ASSERT_TRUE(report);
    EXPECT_TRUE((*report)["href"].get<std::string>().starts_with("pelto://localhost/index.html")) << report->dump();
    EXPECT_TRUE((*report)["opened"].get<bool>());
    EXPECT_EQ((*report)["reveal"], Json({{"ok", nullptr}}));
    EXPECT_EQ((*report)["revealMissing"], Json({{"err", "caminho não encontrado: /nao/existe/mesmo"}}));
    // The opener is a separate process and writes its line late, so the wait happens here, while
    // the application's loop is still running.
    ASSERT_TRUE(testing_support::eventually([&] { return opener.calls().size() >= 5; }));
  });
  EXPECT_TRUE(outside.requests().empty());
  auto calls = opener.calls();
  // Separate processes may append in any order, so both lists are sorted before they are compared.
  std::ranges::sort(calls);
  // /popup, /location and /frame are absent: they must neither load nor be handed to the system.
  // The last entry is the folder that holds the file, since revealing opens that and not the file
  // itself.
  std::vector<std::string> expected{outside.url("/blank"), outside.url("/same"), "https://example.com/ajuda",
                                    "mailto:suporte@example.com", (files.path() / "pasta").string()};
  std::ranges::sort(expected);
  EXPECT_EQ(calls, expected);
}

TEST(Window, AFailingStartUpHookEndsTheProgramWithStatus101) {
  AppHarness harness("setup", "index.html?scenario=idle");
  // Atomic because the hook sets it while the driver polls it from another thread.
  std::atomic<bool> hook_ran{false};
  harness.builder().setup([&hook_ran](framework::App&) -> util::Expected<void, std::string> {
    hook_ran = true;
    return std::unexpected(std::string("sem janela"));
  });
  // The driver ends the loop with 0 once it returns; it waits until the hook failed, after which
  // the program ends with its own status before the driver's exit can run.
  const int status = harness.run(
      [&](const framework::AppHandle&) { EXPECT_TRUE(testing_support::eventually([&] { return hook_ran.load(); })); });
  EXPECT_EQ(status, 101);
}

TEST(Pages, InlineScriptsDoNotRun) {
  AppHarness harness("csp", "csp.html");
  harness.run([&](const framework::AppHandle&) {
    const auto report = harness.report("csp");
    // The report has to arrive, so a page on which no script runs at all fails here and does not
    // pass as a blocked inline script.
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["inline"], false);
  });
}

// Answers the folder chooser the way a user would: the first time with the folder it shows,
// the second time with Cancel.
GtkWidget* chooser_dialog() {
  // Stays null when no chooser is visible; with several, the last in the list wins. It touches GTK
  // directly, so callers go through on_ui.
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_WIDGET(item->data);
    }
  }
  // Only the list belongs to the caller; the widgets in it do not and must not be released here.
  g_list_free(windows);
  return found;
}

TEST(Dialog, FolderChooserAnswersThePathOrNull) {
  testing_support::TempDir start;
  const auto chosen = start.path() / "escolhida";
  std::filesystem::create_directory(chosen);
  AppHarness harness("dialog", "index.html?scenario=dialog&start=" + start.path().string());
  harness.builder().plugin(framework::Extension::Dialog);
  harness.run([&](const framework::AppHandle&) {
    // The order matters: the page's first request must be accepted and its second cancelled, to
    // match "chosen" and "cancelled" in the report.
    for (const int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL}) {
      SCOPED_TRACE(response);
      GtkWidget* dialog = nullptr;
      // The assignment inside the condition is intended: the dialog found by the last poll is the
      // one used below.
      ASSERT_TRUE(testing_support::eventually([&] { return (dialog = on_ui(chooser_dialog)) != nullptr; }));
      if (response == GTK_RESPONSE_ACCEPT) {
        // A selection made before the chooser has loaded its folder may be dropped: select until
        // it holds.
        ASSERT_TRUE(testing_support::eventually([&] {
          return on_ui([&] {
            // The name is a new string that must be freed, or null when nothing is selected;
            // g_free accepts both.
            gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            const bool held = selected != nullptr && chosen == selected;
            g_free(selected);
            if (!held) {
              gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str());
            }
            // Returns what was true before the new selection, so a selection counts only when a
            // later poll reads it back.
            return held;
          });
        }));
      }
      on_ui([&] {
        // The mark goes on before the click, because the click may close the dialog at once and
        // leave nothing to mark.
        g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
      });
      // The page asks again as soon as it has the answer: wait for this dialog to go.
      ASSERT_TRUE(testing_support::eventually([&] {
        // Done when no chooser is visible or the visible one has no mark, which makes it the next
        // request's. Without this wait the second round could find the first dialog again. A mark
        // also works if a new dialog gets the old one's address.
        return on_ui([] {
          GtkWidget* shown = chooser_dialog();
          return shown == nullptr || g_object_get_data(G_OBJECT(shown), "answered") == nullptr;
        });
      }));
    }
    const auto report = harness.report("dialog");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["chosen"], Json({{"ok", chosen.string()}}));
    EXPECT_EQ((*report)["cancelled"], Json({{"ok", nullptr}}));
  });
}

// Runs in a child process only, from a copy of this program, which the update replaces: the
// update endpoint and key are the parent's (PELTO_TEST_UPDATE_ENDPOINT, PELTO_TEST_UPDATE_KEY).
TEST(Updater, DISABLED_InACopyOfTheProgram) {
  AppHarness harness("updater", "index.html?scenario=updater");
  harness.config().updater = {
      std::getenv("PELTO_TEST_UPDATE_ENDPOINT"), std::getenv("PELTO_TEST_UPDATE_KEY"), true, {}};
  harness.builder().plugin(framework::Extension::Updater);
  harness.run([&](const framework::AppHandle&) {
    const auto report = harness.report("updater");
    ASSERT_TRUE(report);
    const Json& r = *report;
    ASSERT_TRUE(r["check"].contains("ok")) << r.dump();
    const Json& offer = r["check"]["ok"];
    // The rid is not known in advance, so the offer's own value is put into the expected object;
    // the comparison then checks the other four fields and that there are no more.
    EXPECT_EQ(unordered(offer), unordered(Json({{"rid", offer["rid"]},
                                                {"currentVersion", "1.5.3"},
                                                {"version", "1.6.0"},
                                                {"date", "2026-01-02T03:04:05Z"},
                                                {"body", "Correções"}})));
    // Installing before the download must be refused, with the offer's rid in the message.
    EXPECT_EQ(r["install"], Json({{"err", "a atualização " + offer["rid"].dump() + " ainda não foi baixada"}}));
    EXPECT_EQ(r["download"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["installed"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["progress"], framework_test::UpdateServer::kPackage.size());
    EXPECT_EQ(r["total"], framework_test::UpdateServer::kPackage.size());
  });
}

// The page checks, downloads and installs an update: the program's own file is replaced, and a
// program that the environment names (APPIMAGE) is left as it was.
TEST(Updater, ChecksDownloadsAndInstallsThroughTheBridge) {
  framework_test::UpdateServer server;
  // The offer is in place before the child starts, because its page checks for an update as part
  // of the scenario.
  server.offer("1.6.0");
  testing_support::TempDir install_dir;
  const auto program = install_dir.path() / "pelto-launcher";
  // /proc/self/exe points to the running test binary. The child runs from this copy, so the update
  // overwrites the copy and not the test program itself.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), program);
  const auto other = install_dir.path() / "outro-programa";
  ASSERT_TRUE(util::write_file(other, "outro programa", 0755));
  // Both flags are needed: the filter picks the one test, and without the second flag it would be
  // skipped as disabled and the child would still exit with 0.
  testing_support::Child child(
      {program.string(), "--gtest_filter=Updater.DISABLED_InACopyOfTheProgram", "--gtest_also_run_disabled_tests"},
      {{"PELTO_TEST_UPDATE_ENDPOINT", server.endpoint()},
       {"PELTO_TEST_UPDATE_KEY", server.pubkey()},
       {"APPIMAGE", other.string()}},
      install_dir.path() / "child.log");
  EXPECT_EQ(child.wait(2 * testing_support::kPatience), 0)
      << testing_support::read_text(install_dir.path() / "child.log");
  // The copy now holds the package's bytes in place of the test binary, and must still be
  // executable to be started again.
  EXPECT_EQ(testing_support::read_text(program), framework_test::UpdateServer::kPackage);
  EXPECT_EQ(testing_support::mode_of(program), 0755u);
  EXPECT_EQ(testing_support::read_text(other), "outro programa");
}

}  // namespace
