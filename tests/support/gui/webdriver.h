#pragma once

#include "support/gui/child.h"
#include "support/timing.h"
#include "util/json.h"
#include "util/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Debian's WebKitWebDriver (webkit2gtk-driver) on a loopback port of its own, and one WebDriver
// session on a WebKitGTK program it starts. The program inherits the driver's environment:
// the test's plus `env`.
class WebDriver {
 public:
  // The most one command may take on a passing run, before stretching: starting a session
  // starts the whole program.
  static constexpr std::chrono::seconds kCommandPatience{60};

  explicit WebDriver(const Child::Env& env, const std::filesystem::path& log);
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  ~WebDriver();

  // Starts `binary` with `args` and opens a session on it, failing when that takes longer than
  // `timeout`.
  util::Expected<void, std::string> start_session(const std::filesystem::path& binary,
                                                  const std::vector<std::string>& args = {},
                                                  std::chrono::milliseconds timeout = patient(kCommandPatience));
  void end_session();

  // Runs `script` in the page (a function body; `arguments` holds `args`) and gives its
  // return value. The asynchronous form hands its value to the last argument, a callback.
  util::Expected<util::json::Json, std::string> execute(const std::string& script,
                                                        const util::json::Json& args = util::json::Json::array());
  util::Expected<util::json::Json, std::string> execute_async(const std::string& script,
                                                              const util::json::Json& args = util::json::Json::array());
  util::Expected<std::string, std::string> url();
  util::Expected<std::string, std::string> title();
  // Sets how long the driver waits for a page to load: in navigating, and before each command
  // while a navigation is under way.
  util::Expected<void, std::string> set_page_load_timeout(std::chrono::milliseconds limit);
  // Asks the browser to navigate; the answer is the driver's (an error when it refused).
  util::Expected<void, std::string> navigate(const std::string& address,
                                             std::chrono::milliseconds timeout = patient(kCommandPatience));

 private:
  util::Expected<util::json::Json, std::string> call(const std::string& method, const std::string& path,
                                                     const util::json::Json& body,
                                                     std::chrono::milliseconds timeout = patient(kCommandPatience));

  int port_ = 0;
  std::unique_ptr<Child> driver_;
  std::string session_;
};

}  // namespace testing_support
