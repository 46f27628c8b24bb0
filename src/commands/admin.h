#pragma once

#include "install/layout.h"
#include "util/http.h"
#include "util/json.h"
#include "util/result.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The one-time creation of the store-server app's first administrator through its own
// loopback API (GET / POST `/auth/bootstrap-admin`). The launcher keeps nothing: the
// credentials go to the UI only, and the PIN reaches no log, file or error text. Both commands
// block a worker for at most about 5 seconds of network time.
namespace commands {

// The first administrator's credentials, as the store-server app created them.
struct AdminCredentials {
  std::string username;
  std::string pin;

  // A JSON object with `username` and `pin` as strings (other keys ignored, nothing after it
  // but blanks, no key twice); nothing for anything else. There is no error text: one would
  // have to quote the body, and the body holds the PIN.
  static std::optional<AdminCredentials> parse(std::string_view body);

  // {"username","pin"}, compact.
  util::json::Json to_json() const;

  bool operator==(const AdminCredentials&) const = default;
};

// "http://127.0.0.1:{port}" with the `PORT` of `apps/pelto-sarn/.env` (trimmed, decimal, an
// optional "+", at most 65535), else 8080. Never fails.
std::string sarn_base_url(const install::layout::Suite& suite);

// The client settings of both calls: 5 seconds for the whole exchange, no proxy whatever the
// environment says, no redirect followed (the address is 127.0.0.1; an answer that sends the
// client elsewhere is not the store-server app's). Fails with the HTTP client's text when a
// client with these settings cannot be built.
util::Expected<util::http::Options, std::string> http_client();

// Whether a first administrator can still be created: the `available` of a 2xx answer to the
// GET; false for no answer, another status, or a body that is not an object with a boolean
// `available`. Errors: the text of `suite`; the client's text.
util::Expected<bool, std::string> can_create_admin();

// Creates the first administrator with a POST without body and answers its credentials; logs
// "create_admin: administrador '{}' criado" with the user name only. Errors: the text of
// `suite`, the client's text, "O pelto-sarn não respondeu. Ele precisa estar em execução.",
// "Esta instalação já tem usuário. O primeiro administrador só se cria uma vez." (409), "O
// pelto-sarn respondeu {}." (another status outside 2xx), "Resposta inesperada do pelto-sarn."
util::Expected<AdminCredentials, std::string> create_admin();

}  // namespace commands
