#pragma once

#include "commands/app.h"
#include "commands/table.h"
#include "install/layout.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/json.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the command layer's tests share: an event sink that records what it is given, and a
// temporary HOME with its data root and an application handle, through which commands run by
// name exactly as the shell runs them.
namespace testing_support {

class RecordingSink final : public commands::EventSink {
 public:
  struct Event {
    std::string name;
    util::json::Json payload;
  };

  void emit(std::string_view event, const util::json::Json& payload) override;

  std::vector<Event> events() const;
  // Waits until some event satisfies `probe`; false when `patient(limit)` passed first.
  bool wait_for(const std::function<bool(const Event&)>& probe, std::chrono::milliseconds limit = kPatience) const;
  // Runs `hook` (once per event, on the emitting thread) before the event is recorded.
  void on_emit(std::function<void(const Event&)> hook);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

// A fresh HOME (set for the object's lifetime) whose data root is `suite`, and the handle of
// an application with a recording sink, an empty cancel registry, a fresh maintenance state and
// the built-in artifact key.
class CommandHome {
 public:
  CommandHome();

  // Runs the command `name` through the command table; a name that is not in it fails the test.
  util::Expected<util::json::Json, std::string> run(std::string_view name,
                                                    const util::json::Json& args = util::json::Json::object()) const;

  // The launcher log's lines without their time stamps.
  std::vector<std::string> log_lines() const;

  const std::filesystem::path& home() const { return dir_.path(); }
  const install::layout::Suite& suite() const { return suite_; }
  const commands::AppHandle& app() const { return app_; }
  // A copy of the handle that checks artifacts against `public_key`, for a test that signs with
  // its own key.
  commands::AppHandle app_with_key(std::string public_key) const;
  RecordingSink& sink() const { return *sink_; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  install::layout::Suite suite_;
  std::shared_ptr<RecordingSink> sink_;
  commands::AppHandle app_;
};

// The JSON value of `text`, parsed strictly; a text that is not JSON fails the test.
util::json::Json json(std::string_view text);

// A command's answer as the shell would send it: the compact JSON value, or "!" and the error
// text.
std::string shown(const util::Expected<util::json::Json, std::string>& answer);

}  // namespace testing_support
