#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// The launcher's client of the connector service (`pelto-bravik`): where its data folder is
// and on which loopback address its own API answers.
namespace bravik {

// The connector's data folder: `$XDG_DATA_HOME/pelto-bravik` when XDG_DATA_HOME is set and
// not empty, else `$HOME/.local/share/pelto-bravik`; nothing when neither variable is set
// (an empty HOME counts as unset). Reads the environment only; any thread.
std::optional<std::filesystem::path> data_dir();

// "http://127.0.0.1:{port}" with the port from the connector's `local-api.json`: its key
// `port` when that is an integer written without fraction or exponent from 1 to 65535, else
// 5000 (also without a data folder or a readable, JSON-object file). Reads the file again on
// every call; never fails. Blocking on one small read; any thread.
std::string base_url();

// The connector's answer to GET /health. Keys other than these three are ignored.
struct Health {
  std::string status;
  std::string version;  // empty when the answer has none
  bool busy = false;    // true while the connector prints or charges a payment

  bool operator==(const Health&) const = default;
};

// Every request to the connector ends after this long, answer body included.
inline constexpr std::chrono::seconds kRequestTimeout{3};

// Reads the connector's health: GET `{base_url()}/health`, ending after `timeout`. Nothing on
// a transport error, a time-out, a status outside 200-299, or a body that is not a JSON
// object with a string `status` (a `version` that is not a string, a `busy` that is not a
// boolean, or a key given twice also refuse it). The client ignores proxy settings and follows
// no redirect, so the request never leaves the machine. Blocks up to `timeout`; any thread.
std::optional<Health> health(std::chrono::milliseconds timeout = kRequestTimeout);

// Asks the connector to shut itself down: POST `{base_url()}/admin/shutdown` without a body,
// with "Authorization: Bearer {token}", the token being the connector's `admin.token` trimmed
// of white space, ending after `timeout`. True when an answer with a status in 200-299
// arrived; false without a data folder or a readable `admin.token` (nothing is sent then), and
// on any transport error, time-out or other status. Like `health`, the request stays on the
// machine; the token is never logged nor put in a result. Blocks up to `timeout`; any thread.
bool request_shutdown(std::chrono::milliseconds timeout = kRequestTimeout);

}  // namespace bravik
