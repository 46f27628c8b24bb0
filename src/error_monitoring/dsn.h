#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The report address in its three forms: the base (the endpoint's origin, a build setting),
// the DSN text that names the project, and the envelope URL that reports are posted to.
namespace error_monitoring {

// The project that the backend's reports belong to.
inline constexpr std::uint32_t kProject = 9;

// The DSN text for `base`: the scheme, "://", `public_key`, "@", the rest of the base without
// its trailing slashes, "/" and the project number ("https://KEY@host/9"). Nothing when the base
// has no "://" or nothing after it.
std::optional<std::string> dsn_text(std::string_view base, std::string_view public_key);

// A DSN text taken apart.
struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // the user part
  std::string host;        // host, port and any path, without the project number
  std::uint32_t project = 0;
};

// Reads a DSN text. Refuses a scheme other than http and https, an empty key, a key with a
// password, an empty host and a project that is not a decimal unsigned 32-bit number.
std::optional<Dsn> parse_dsn(std::string_view text);

// Where envelopes are posted: the base without its trailing slashes, then
// "/api/9/envelope/?sentry_key=", the key and "&sentry_version=7".
std::string envelope_url(std::string_view base, std::string_view public_key);

}  // namespace error_monitoring
