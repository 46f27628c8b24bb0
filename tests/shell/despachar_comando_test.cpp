// The dispatcher headless: which thread runs a command, what it answers, what it refuses.
#include "shell/despachar_comando.h"

#include "framework/app.h"
#include "support/timing.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace {

using Json = util::json::Json;
using shell::Comando;
using namespace std::chrono_literals;

// Builds an app without a window and calls the dispatcher directly, with a future in place of the
// page. Tests register commands with `add`, then use `call` and read the answer.
class Dispatch : public testing::Test {
 protected:
  Dispatch() {
    auto built = framework::Builder().build(framework::Context{
        framework::Config{{"t", "1.5.3", "com.usepelto.test.dispatch", "", "", ""}, {}, {}, {}}, &assets_});
    // An EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(built);
    app_.emplace(std::move(*built));
  }

  // Calls `name` through the dispatcher; the answer goes to the returned future.
  std::future<framework::Answer> call(const std::string& name, Json args, bool* handled = nullptr) {
    // Shared with the reply callback, since a pool command may answer after `call` has returned.
    auto promise = std::make_shared<std::promise<framework::Answer>>();
    auto future = promise->get_future();
    framework::Invoke invoke;
    invoke.cmd = name;
    invoke.args = std::move(args);
    invoke.reply = framework::Reply::to([promise](framework::Answer answer) { promise->set_value(std::move(answer)); });
    const bool taken = shell::despachar_comando(app_->handle(), invoke, find_);
    if (handled != nullptr) {
      *handled = taken;
    }
    // A refused call is answered here in place of the framework; without that, get() on the future
    // would never yield an answer.
    if (!taken) {
      EXPECT_TRUE(invoke.reply.open()) << "an unknown command must leave the reply to the framework";
      invoke.reply.reject("não tratado");
    }
    return future;
  }

  void add(const std::string& name, bool instant, std::function<util::Expected<Json, std::string>(const Json&)> run) {
    commands_[name] = Comando{instant, std::move(run)};
  }

  std::map<std::string, Comando> commands_;
  // Looks the name up exactly and returns a copy of the command. It reads `commands_` at call
  // time, so commands added later are found too.
  shell::FindCommand find_ = [this](const framework::AppHandle&, std::string_view name) -> std::optional<Comando> {
    const auto it = commands_.find(std::string(name));
    return it == commands_.end() ? std::nullopt : std::optional(it->second);
  };

 private:
  static constexpr framework::AssetEntry kNone[] = {{"/index.html", {}}};
  // Declared before `app_`, which is given its address, so that it outlives the app on
  // destruction.
  framework::AssetTable assets_{kNone};
  std::optional<framework::App> app_;
};

TEST_F(Dispatch, InstantCommandsAnswerOnTheCallingThreadBeforeReturning) {
  // Needs no lock: an instant command writes it on this very thread.
  std::thread::id ran_on;
  add("runtime_target", true, [&](const Json&) -> util::Expected<Json, std::string> {
    ran_on = std::this_thread::get_id();
    return Json("linux-x64");
  });
  auto answer = call("runtime_target", Json::object());
  // Waiting for zero seconds only asks whether the answer is there, so it must have been given
  // before `call` returned.
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get().value, "linux-x64");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(Dispatch, PoolCommandsReturnAtOnceAndAnswerFromAWorker) {
  // Holds the body inside the command until the test lets go, so the checks in between do not
  // depend on timing.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  add("local_state", false, [&](const Json& args) -> util::Expected<Json, std::string> {
    ran_on.set_value(std::this_thread::get_id());
    released.wait();
    return args;
  });
  bool handled = false;
  auto answer = call("local_state", Json{{"k", "v"}}, &handled);
  EXPECT_TRUE(handled);
  // Certain to time out, since the body cannot pass `released.wait()` yet.
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the dispatcher must not wait for the body";
  auto thread = ran_on.get_future();
  // Shows that the body has started on a worker while its answer is still held back.
  ASSERT_EQ(thread.wait_for(testing_support::patient(testing_support::kPatience)), std::future_status::ready);
  EXPECT_NE(thread.get(), std::this_thread::get_id());
  release.set_value();
  ASSERT_EQ(answer.wait_for(testing_support::patient(testing_support::kPatience)), std::future_status::ready);
  const auto got = answer.get();
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.value, Json({{"k", "v"}}));
}

TEST_F(Dispatch, ErrorsThrowsAndUnknownNames) {
  add("stop_app", false,
      [](const Json&) -> util::Expected<Json, std::string> { return std::unexpected(std::string("stop falhou")); });
  add("start_app", false,
      [](const Json&) -> util::Expected<Json, std::string> { throw std::runtime_error("índice fora do lugar"); });
  // An instant command that throws is caught as well and answers in the same form as one from the
  // pool, instead of throwing into the caller.
  add("cancel_install", true, [](const Json&) -> util::Expected<Json, std::string> { throw std::logic_error("x"); });

  const auto failed = call("stop_app", Json::object()).get();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "stop falhou");
  const auto died = call("start_app", Json::object()).get();
  EXPECT_FALSE(died.ok);
  EXPECT_EQ(died.value, "tarefa start_app interrompida: índice fora do lugar");
  const auto died_at_once = call("cancel_install", Json::object()).get();
  EXPECT_EQ(died_at_once.value, "tarefa cancel_install interrompida: x");

  // Near misses of a registered name: other case, a blank after or before it, and the empty name.
  // None may reach the `stop_app` body.
  for (const char* name : {"Stop_app", "stop_app ", " stop_app", "", "nada"}) {
    // Starts as true, so the false expected below must have come from the dispatcher.
    bool handled = true;
    EXPECT_EQ(call(name, Json::object(), &handled).get().value, "não tratado") << name;
    EXPECT_FALSE(handled) << name;
  }
}

TEST_F(Dispatch, PoolCommandsRunAtTheSameTime) {
  std::atomic<int> inside{0};
  add("install_release", false, [&](const Json&) -> util::Expected<Json, std::string> {
    ++inside;
    // Each body waits for the other to arrive. A pool that ran them one by one would leave the
    // first alone until the wait gave up, and it would answer false.
    testing_support::eventually([&] { return inside >= 2; });
    return Json(inside.load() == 2);
  });
  // Both calls are made before either answer is taken; a get() in between would leave the first
  // body waiting for a partner not yet called.
  auto first = call("install_release", Json::object());
  auto second = call("install_release", Json::object());
  EXPECT_EQ(first.get().value, true);
  EXPECT_EQ(second.get().value, true);
}

}  // namespace
