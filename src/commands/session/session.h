#pragma once

#include "util/json.h"
#include "util/result.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The UI's sign-in tokens, kept as one item of the desktop keyring (the Secret Service over the
// D-Bus session bus) under service "com.usepelto.launcher" and account "session". The tokens go
// nowhere else: no file, no log line, no error text. Every call blocks on D-Bus (a worker
// thread, never the UI thread); any number may run at once.
namespace session {

// The tokens of the maker's cloud API.
struct Session {
  std::string access_token;   // "accessToken"
  std::string refresh_token;  // "refreshToken"

  // A JSON object with both keys as strings; other keys are ignored; a missing key, another
  // type, a key given twice, malformed JSON or text after the object refuse it. The error
  // names what is wrong and where, and never quotes any part of `text`.
  static util::Expected<Session, std::string> parse(std::string_view text);
  // The same rules for a value the UI sent (a key given twice is refused by its parser).
  static util::Expected<Session, std::string> from_command(const util::json::Json& value);

  // {"accessToken","refreshToken"}.
  util::json::Json to_json() const;
  // Compact JSON: the keyring item's secret.
  std::string text() const;

  bool operator==(const Session&) const = default;
};

// The error of the keyring operations.
class SessionError {
 public:
  enum class Kind { kUnavailable, kUnreadable };

  static SessionError unavailable(std::string message) { return {Kind::kUnavailable, std::move(message)}; }
  static SessionError unreadable(std::string message) { return {Kind::kUnreadable, std::move(message)}; }

  Kind kind() const { return kind_; }
  // "chaveiro do sistema indisponível: {}" or "sessão ilegível: {}".
  std::string display() const;

  bool operator==(const SessionError&) const = default;

 private:
  SessionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// A handle on the keyring store (the process's one Secret Service connection, opened the first
// time and kept) for the item's service and account. Error: unavailable, with the keyring
// client's text, when the store cannot be opened (no session bus, no Secret Service).
class Entry {
 public:
  static util::Expected<Entry, SessionError> open();

  // The stored tokens; nothing when there is no item. Errors: unavailable; unreadable when the
  // item's secret is not a `Session`.
  util::Expected<std::optional<Session>, SessionError> load() const;
  // Stores the tokens, replacing the secret of the existing item (and dropping any further
  // item of the same service and account) or creating the item. Error: unavailable.
  util::Expected<void, SessionError> save(const Session& session) const;
  // Deletes the item; no item is no error. Error: unavailable.
  util::Expected<void, SessionError> clear() const;

 private:
  struct Store;
  explicit Entry(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::shared_ptr<Store> store_;
};

// `Entry::open` followed by the operation: the bodies of `session_load`, `session_save` and
// `session_clear`. They need neither HOME nor the data root and log nothing.
util::Expected<Entry, SessionError> entry();
util::Expected<std::optional<Session>, SessionError> load();
util::Expected<void, SessionError> save(const Session& session);
util::Expected<void, SessionError> clear();

}  // namespace session
