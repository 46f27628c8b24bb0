#pragma once

// Runs a framework application in the test process: the event loop on the test's thread, a
// driver on a thread of its own that looks at the window from outside and reads what the test
// page reported through the bridge.

#include "framework/app.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/timing.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace framework_test {

const framework::AssetTable& fixture_assets();

using Json = util::json::Json;

// A report without its objects' key order, for comparing. WebKitGTK hands the UI process a
// rebuilt copy of what the page posts, whose objects' keys come in an order of its own that
// changes from run to run; a page that needs an order checked reports it as an array
// (`Object.keys`).
inline nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }
using TestCommand = std::function<void(const framework::AppHandle&, framework::Invoke&)>;

// The launcher's window settings, a test identifier of its own and the fixture pages.
inline framework::Config test_config(const std::string& id, const std::string& start_page) {
  framework::Config config;
  config.identity = {"Pelto Teste", "1.5.3", "com.usepelto.test." + id, "pelto", "teste", "pelto-teste"};
  config.window.label = "main";
  config.window.start_page = start_page;
  config.window.title = "Pelto Teste " + id;
  config.window.width = 1000;
  config.window.height = 700;
  config.window.min_width = 640;
  config.window.min_height = 480;
  config.window.center = true;
  config.window.background = framework::Rgba{11, 11, 14, 255};
  config.window.file_drop = false;
  // A 2x2 orange picture as the window icon.
  static constexpr unsigned char kIcon[16] = {226, 84, 12, 255, 226, 84, 12, 255, 226, 84, 12, 255, 226, 84, 12, 255};
  config.default_window_icon = framework::Icon{2, 2, kIcon};
  return config;
}

// Runs `work` on the UI thread and waits for its result. For driver threads only.
template <class Work>
auto on_ui(Work work) -> decltype(work()) {
  using Result = decltype(work());
  struct Call {
    Work work;
    std::promise<Result> promise;
  };
  auto* call = new Call{std::move(work), {}};
  auto future = call->promise.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        if constexpr (std::is_void_v<Result>) {
          c->work();
          c->promise.set_value();
        } else {
          c->promise.set_value(c->work());
        }
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  return future.get();
}

class AppHarness {
 public:
  AppHarness(const std::string& id, const std::string& start_page)
      : home_env_("HOME", home_.path().c_str()),
        data_env_("XDG_DATA_HOME", (home_.path() / "data").c_str()),
        cache_env_("XDG_CACHE_HOME", (home_.path() / "cache").c_str()),
        config_(test_config(id, start_page)) {}

  framework::Config& config() { return config_; }
  framework::Builder& builder() { return builder_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // A command the page may call, next to `report`.
  void command(const std::string& name, TestCommand command) { commands_[name] = std::move(command); }
  // The handler of every other command.
  void fallback(framework::CommandHandler handler) { fallback_ = std::move(handler); }

  // Builds the application, runs its loop here and `driver` on another thread; the loop ends
  // when the driver returns (or earlier, when the program ends itself). Gives the exit status.
  int run(const std::function<void(const framework::AppHandle&)>& driver) {
    builder_.invoke_handler([this](const framework::AppHandle& app, framework::Invoke& invoke) {
      if (invoke.cmd == "report") {
        {
          std::lock_guard lock(mutex_);
          reports_.push_back(invoke.args);
        }
        reported_.notify_all();
        invoke.reply.resolve(nullptr);
        return true;
      }
      const auto it = commands_.find(invoke.cmd);
      if (it == commands_.end()) {
        return fallback_ && fallback_(app, invoke);
      }
      it->second(app, invoke);
      return true;
    });
    auto app = builder_.build(framework::Context{config_, &fixture_assets()});
    EXPECT_THAT(app, testing_support::IsOk());
    if (!app) {
      return -1;
    }
    const framework::AppHandle handle = app->handle();
    std::thread thread([&] {
      driver(handle);
      // Not waited for: the program may have ended on its own already.
      g_idle_add(
          [](gpointer data) -> gboolean {
            auto* owner = static_cast<framework::AppHandle*>(data);
            owner->exit(0);
            delete owner;
            return G_SOURCE_REMOVE;
          },
          new framework::AppHandle(handle));
    });
    const int status = app->run();
    thread.join();
    return status;
  }

  // The report whose "name" is `name` (or one named "error"), waiting up to `patient(timeout)`.
  std::optional<Json> report(const std::string& name, std::chrono::milliseconds timeout = testing_support::kPatience) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    reported_.wait_for(lock, testing_support::patient(timeout), [&] {
      for (const auto& r : reports_) {
        if (r.value("name", "") == name || r.value("name", "") == "error") {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  testing_support::TempDir home_;
  testing_support::ScopedEnv home_env_;
  testing_support::ScopedEnv data_env_;
  testing_support::ScopedEnv cache_env_;
  framework::Config config_;
  framework::Builder builder_;
  std::map<std::string, TestCommand> commands_;
  framework::CommandHandler fallback_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<Json> reports_;
};

}  // namespace framework_test
