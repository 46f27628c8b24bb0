/*
 * Keeps one pair of tokens in the desktop keyring through libsecret's blocking calls and converts
 * it to and from strict JSON. `Entry::open` puts the Secret Service proxy into a shared `Store`,
 * and `load`, `save` and `clear` work on items matched by a fixed service and account. `load`
 * hands the secret's bytes to `Session::parse`, which refuses repeated keys while parsing and then
 * passes the value to `from_command`; `save` stores what `text` writes. The free functions open an
 * entry before each operation. Raw libsecret pointers go into owning types, which release them on
 * early returns.
 */
#include "commands/session/session.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace session {

namespace {

using util::json::Json;

// Service and account together are the lookup key: after a change to either, items already stored
// are no longer found.
constexpr const char* kService = "com.usepelto.launcher";
constexpr const char* kAccount = "session";
constexpr const char* kLabel = "Pelto: sessão do launcher";
// The only names a duplicate-key error may repeat; any other key is input text and stays out of
// the message.
constexpr std::array<std::string_view, 2> kKeys = {"accessToken", "refreshToken"};

// Every error text below names a key of the record or a position, never a value: the value is
// a token.
struct DuplicateKey {
  std::string key;
};

// Parses with a callback that keeps one set of seen keys for each object still open, so a repeat
// counts only within one object. `{"accessToken":"a","x":{"accessToken":"b"}}` passes because the
// inner object has its own set, while `{"x":1,"x":2}` fails with the bare "duplicate field".
util::Expected<Json, std::string> parse_quietly(std::string_view text) {
  std::vector<std::set<std::string, std::less<>>> open_objects;
  const Json::parser_callback_t check_keys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == Json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second) {
        const bool known = std::ranges::find(kKeys, std::string_view(key)) != kKeys.end();
        // Throwing leaves the parser at once. An empty key makes the handler below choose the text
        // without a name.
        throw DuplicateKey{known ? key : std::string()};
      }
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check_keys);
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(duplicate.key.empty() ? std::string("duplicate field")
                                                 : fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const Json::parse_error& error) {
    // Only the byte position is used, because the library's own `what()` text quotes the input
    // near the fault.
    return std::unexpected(fmt::format("JSON inválido no byte {}", error.byte));
  } catch (const Json::exception&) {
    // Other library errors end here, such as a number out of range (`1e999`), whose `what()` would
    // quote that number.
    return std::unexpected(std::string("JSON inválido"));
  }
}

util::Expected<std::string, std::string> token(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return std::unexpected(fmt::format("missing field `{}`", key));
  }
  if (!it->is_string()) {
    // Gives the JSON type name, such as `number` or `null`, not the value.
    return std::unexpected(fmt::format("invalid type: {}, expected a string at field `{}`", it->type_name(), key));
  }
  return it->get<std::string>();
}

// The schema of the item. Its name is not matched, so the item is found by service and account
// alone, whichever tool stored it.
const SecretSchema* schema() {
  // Static because callers get a bare pointer to it. `s{}` zeroes the attribute slots left unset,
  // and the first slot without a name ends the list.
  static const SecretSchema made = [] {
    SecretSchema s{};
    s.name = "com.usepelto.launcher.Session";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &made;
}

// `unique_ptr` does not call its deleter on null, so the deleters here need no null test.
struct GErrorDeleter {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct HashTableDeleter {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ObjectDeleter {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
// Frees the list nodes and drops the list's reference on each item, so an item pointer borrowed
// from the list must not outlive it.
struct ItemListDeleter {
  void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

// The trailing `nullptr` ends the variadic name and value pairs; the names must match those in
// `schema`.
Attributes attributes() {
  return Attributes(secret_attributes_build(schema(), "service", kService, "account", kAccount, nullptr));
}

SessionError unavailable(const GError* error) {
  return SessionError::unavailable(error != nullptr && error->message != nullptr ? error->message
                                                                                 : "erro desconhecido");
}

}  // namespace

util::Expected<Session, std::string> Session::parse(std::string_view text) {
  auto value = parse_quietly(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return from_command(*value);
}

util::Expected<Session, std::string> Session::from_command(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected an object", value.type_name()));
  }
  Session session;
  session.access_token = TRY(token(value, "accessToken"));
  session.refresh_token = TRY(token(value, "refreshToken"));
  return session;
}

Json Session::to_json() const {
  Json object = Json::object();
  // These keys must stay the ones `from_command` reads, or a saved item could not be loaded again.
  object["accessToken"] = access_token;
  object["refreshToken"] = refresh_token;
  return object;
}

std::string Session::text() const { return util::json::compact(to_json()); }

std::string SessionError::display() const {
  if (kind_ == Kind::kUnavailable) {
    return fmt::format("chaveiro do sistema indisponível: {}", message_);
  }
  return fmt::format("sessão ilegível: {}", message_);
}

// Shared by copies of an `Entry`; the service reference is dropped with the last of them.
struct Entry::Store {
  std::unique_ptr<SecretService, ObjectDeleter> service;

  // The items of the service and account; with `all`, every one, else at most one.
  util::Expected<ItemList, SessionError> search(bool all, bool load_secrets) const {
    const Attributes match = attributes();
    GError* raw = nullptr;
    // Unlocking is requested in each search, so a locked keyring may prompt the user and keep the
    // call waiting.
    int flags = SECRET_SEARCH_UNLOCK;
    if (all) {
      flags |= SECRET_SEARCH_ALL;
    }
    if (load_secrets) {
      flags |= SECRET_SEARCH_LOAD_SECRETS;
    }
    GList* found = secret_service_search_sync(service.get(), schema(), match.get(),
                                              static_cast<SecretSearchFlags>(flags), nullptr, &raw);
    const ErrorPtr error(raw);
    if (error) {
      return std::unexpected(unavailable(error.get()));
    }
    // A null list means that nothing matched, which callers test with `!items`; it is not an
    // error.
    return ItemList(found);
  }
};

util::Expected<Entry, SessionError> Entry::open() {
  GError* raw = nullptr;
  // libsecret keeps the process's default service once it is opened and hands the same one out
  // again; a failed opening is tried anew by the next call.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  const ErrorPtr error(raw);
  if (service == nullptr || error) {
    if (service != nullptr) {
      // No owner holds the service yet, so this reference must be dropped by hand.
      g_object_unref(service);
    }
    return std::unexpected(unavailable(error.get()));
  }
  auto store = std::make_shared<Store>();
  store->service.reset(service);
  return Entry(std::move(store));
}

util::Expected<std::optional<Session>, SessionError> Entry::load() const {
  const ItemList items = TRY(store_->search(false, true));
  if (!items) {
    return std::optional<Session>();
  }
  auto* item = static_cast<SecretItem*>(items->data);
  // Returns a new reference, or null when the search did not load the secret; in that case the
  // item is asked for it once more.
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    GError* raw = nullptr;
    secret_item_load_secret_sync(item, nullptr, &raw);
    const ErrorPtr error(raw);
    if (error) {
      return std::unexpected(unavailable(error.get()));
    }
    value.reset(secret_item_get_secret(item));
  }
  if (!value) {
    return std::unexpected(SessionError::unavailable("o item do chaveiro não entregou o segredo"));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // `bytes` belongs to `value` and is valid only while it lives; the parsed session holds its own
  // strings.
  auto session = Session::parse(std::string_view(bytes, length));
  if (!session) {
    return std::unexpected(SessionError::unreadable(std::move(session.error())));
  }
  return std::optional<Session>(std::move(*session));
}

util::Expected<void, SessionError> Entry::save(const Session& session) const {
  std::string text = session.text();
  const ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  std::fill(text.begin(), text.end(), '\0');
  // Secrets are not loaded here, since they are only replaced or deleted.
  const ItemList items = TRY(store_->search(true, false));
  GError* raw = nullptr;
  if (!items) {
    const Attributes match = attributes();
    secret_service_store_sync(store_->service.get(), schema(), match.get(), SECRET_COLLECTION_DEFAULT, kLabel,
                              value.get(), nullptr, &raw);
  } else {
    // With three matches, the first gets the new secret and the other two are deleted. A failure
    // here sets `raw`, so the loop does not start and no copy is lost before the new secret is
    // stored.
    secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), value.get(), nullptr, &raw);
    // Only one item is the session: copies that other tools made under the same names go.
    for (GList* rest = items->next; rest != nullptr && raw == nullptr; rest = rest->next) {
      secret_item_delete_sync(static_cast<SecretItem*>(rest->data), nullptr, &raw);
    }
  }
  const ErrorPtr error(raw);
  if (error) {
    return std::unexpected(unavailable(error.get()));
  }
  return {};
}

util::Expected<void, SessionError> Entry::clear() const {
  const Attributes match = attributes();
  GError* raw = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_service_clear_sync(store_->service.get(), schema(), match.get(), nullptr, &raw);
  const ErrorPtr error(raw);
  if (error) {
    return std::unexpected(unavailable(error.get()));
  }
  return {};
}

util::Expected<Entry, SessionError> entry() { return Entry::open(); }

// An empty optional means that no item exists; an item that cannot be parsed is an error instead.
util::Expected<std::optional<Session>, SessionError> load() {
  const Entry opened = TRY(entry());
  return opened.load();
}

util::Expected<void, SessionError> save(const Session& session) {
  const Entry opened = TRY(entry());
  return opened.save(session);
}

util::Expected<void, SessionError> clear() {
  const Entry opened = TRY(entry());
  return opened.clear();
}

}  // namespace session
