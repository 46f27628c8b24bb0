/*
 * Runs a WebKitWebDriver process and speaks the WebDriver protocol to it over HTTP. Each command
 * goes through call, which sends one request to the loopback port and turns the answer into its
 * "value" or an error text. The constructor returns once the driver answers; start_session then
 * stores the session id that later commands put into their paths, and end_session clears it.
 */
#include "support/gui/webdriver.h"

#include "util/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

namespace {

// A port that was free a moment ago, for the driver to listen on.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the initialisation, which lets the kernel pick a free one at bind;
  // getsockname reads it back. Closing the socket frees the port for the driver.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

WebDriver::WebDriver(const Child::Env& env, const std::filesystem::path& log) : port_(free_port()) {
  driver_ =
      std::make_unique<Child>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, log);
  // Until the driver listens, the connection fails and the question is asked again; an answer with
  // status 200 and a JSON body ends the wait.
  if (!eventually([this] { return call("GET", "/status", nullptr).has_value(); })) {
    throw std::runtime_error("WebKitWebDriver did not start");
  }
}

WebDriver::~WebDriver() {
  // Comes first because the driver must still be running to take the request; destroying the child
  // then kills it.
  end_session();
  driver_.reset();
}

util::Expected<util::json::Json, std::string> WebDriver::call(const std::string& method, const std::string& path,
                                                              const util::json::Json& body,
                                                              std::chrono::milliseconds timeout) {
  util::http::Request request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  request.options.loopback = true;
  request.options.total_timeout = timeout;
  // A null body means none at all, as for GET and DELETE, and then no content type is sent either.
  if (!body.is_null()) {
    request.body = body.dump();
    request.headers = {"Content-Type: application/json"};
  }
  auto response = util::http::request(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  auto parsed = util::json::Json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected("unreadable answer: " + response->body);
  }
  // Checked after parsing, because the driver describes its errors in JSON and that text becomes
  // the error. A body that is not JSON is reported as unreadable whatever its status.
  if (response->status != 200) {
    return std::unexpected(parsed.dump());
  }
  // {"value": {"sessionId": "a1"}} gives the inner object. A null or missing value gives null,
  // which is still a success.
  return parsed.contains("value") ? parsed["value"] : util::json::Json(nullptr);
}

util::Expected<void, std::string> WebDriver::start_session(const std::filesystem::path& binary,
                                                           const std::vector<std::string>& args,
                                                           std::chrono::milliseconds timeout) {
  util::json::Json options = {{"binary", binary.string()}, {"args", args}};
  util::json::Json body = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  auto value = TRY(call("POST", "/session", body, timeout));
  if (!value.is_object() || !value.contains("sessionId")) {
    return std::unexpected("no session: " + value.dump());
  }
  // Stored only after the answer was checked, so a failed first start leaves the id empty and
  // end_session has nothing to send.
  session_ = value["sessionId"].get<std::string>();
  return {};
}

void WebDriver::end_session() {
  if (!session_.empty()) {
    static_cast<void>(call("DELETE", "/session/" + session_, nullptr));
    // Cleared even when the request failed, so a second call, such as the destructor's, does
    // nothing.
    session_.clear();
  }
}

util::Expected<util::json::Json, std::string> WebDriver::execute(const std::string& script,
                                                                 const util::json::Json& args) {
  return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

util::Expected<util::json::Json, std::string> WebDriver::execute_async(const std::string& script,
                                                                       const util::json::Json& args) {
  return call("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

util::Expected<std::string, std::string> WebDriver::url() {
  auto value = TRY(call("GET", "/session/" + session_ + "/url", nullptr));
  // A value that is not a string is given as its JSON text: null becomes "null".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

util::Expected<std::string, std::string> WebDriver::title() {
  auto value = TRY(call("GET", "/session/" + session_ + "/title", nullptr));
  return value.is_string() ? value.get<std::string>() : value.dump();
}

util::Expected<void, std::string> WebDriver::set_page_load_timeout(std::chrono::milliseconds limit) {
  TRY(call("POST", "/session/" + session_ + "/timeouts", {{"pageLoad", limit.count()}}));
  return {};
}

// The timeout here bounds the HTTP request; the driver's own limit for loading a page is the one
// set_page_load_timeout sends.
util::Expected<void, std::string> WebDriver::navigate(const std::string& address, std::chrono::milliseconds timeout) {
  TRY(call("POST", "/session/" + session_ + "/url", {{"url", address}}, timeout));
  return {};
}

}  // namespace testing_support
