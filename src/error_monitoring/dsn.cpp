/*
 * Builds the DSN text and the envelope URL from a base address and key, and takes a DSN text apart
 * again. Both builders drop the base's trailing slashes and append the same project number.
 * Parsing works from the left for scheme and key, then from the right for the project, so that
 * what remains between them is the host with any path.
 */
#include "error_monitoring/dsn.h"

#include <fmt/format.h>

#include <charconv>

namespace error_monitoring {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::string> dsn_text(std::string_view base, std::string_view public_key) {
  const auto separator = base.find("://");
  if (separator == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view scheme = base.substr(0, separator);
  const std::string_view rest = base.substr(separator + 3);
  if (rest.empty()) {
    return std::nullopt;
  }
  return fmt::format("{}://{}@{}/{}", scheme, public_key, without_trailing_slashes(rest), kProject);
}

std::optional<Dsn> parse_dsn(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) {
    return std::nullopt;
  }
  Dsn dsn;
  dsn.scheme = text.substr(0, separator);
  // The comparison is case-sensitive: "HTTPS" is refused.
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return std::nullopt;
  }
  std::string_view rest = text.substr(separator + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  dsn.public_key = rest.substr(0, at);
  // A ':' in the user part would separate a password from the key.
  if (dsn.public_key.empty() || dsn.public_key.find(':') != std::string::npos) {
    return std::nullopt;
  }
  rest = rest.substr(at + 1);
  // The last slash, because the host may carry a path: "host/a/9" gives host "host/a" and project
  // 9.
  const auto last_slash = rest.rfind('/');
  if (last_slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view project = rest.substr(last_slash + 1);
  const auto [end, error] = std::from_chars(project.data(), project.data() + project.size(), dsn.project);
  // Reading must stop exactly at the end of the text: "9x" leaves a rest, and 4294967296 overflows
  // 32 bits; both are refused.
  if (project.empty() || error != std::errc() || end != project.data() + project.size()) {
    return std::nullopt;
  }
  dsn.host = rest.substr(0, last_slash);
  // The host proper: what comes before any path. "https://KEY@/9" names no host at all.
  const std::string_view host_name = std::string_view(dsn.host).substr(0, dsn.host.find('/'));
  if (host_name.empty() || host_name.find_first_of("@ ") != std::string_view::npos) {
    return std::nullopt;
  }
  return dsn;
}

std::string envelope_url(std::string_view base, std::string_view public_key) {
  return fmt::format("{}/api/{}/envelope/?sentry_key={}&sentry_version=7", without_trailing_slashes(base), kProject,
                     public_key);
}

}  // namespace error_monitoring
