// The loopback address check `util::http::is_loopback_url` on any text, with each choice of
// schemes. An address it accepts has the scheme it was allowed, a host that the HTTP client,
// reading it its own way, also takes for 127.0.0.1, localhost or [::1], no user part, and a
// port (if any) from 1 to 65535. With http alone it is the healthcheck's check
// (`install::steps::is_loopback_url`): an address it accepts then also passes the address rule of the install plan
// (the text before the authority's last ":" is one of those hosts; [::1] may also stand
// without a port), and the healthcheck polls the address with the app's port put in by
// `effects::detail::with_port`, which must keep it passing with the same host.
#include "install/effects_detail.h"
#include "support/fuzz_support.h"
#include "util/http.h"
#include "util/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// What the HTTP client will connect to: the scheme, the host and the port as written (nothing
// when none is), or nothing at all when the client refuses the address or it names a user.
struct ClientTarget {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};

std::optional<ClientTarget> client_target(const std::string& url) {
  const std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  if (part(parsed.get(), CURLUPART_USER) || part(parsed.get(), CURLUPART_PASSWORD)) {
    return std::nullopt;
  }
  auto scheme = part(parsed.get(), CURLUPART_SCHEME);
  auto host = part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) {
    return std::nullopt;
  }
  return ClientTarget{std::move(*scheme), std::move(*host), part(parsed.get(), CURLUPART_PORT)};
}

std::string describe(const std::optional<ClientTarget>& target) {
  if (!target) {
    return "nothing";
  }
  return target->scheme + "://" + target->host + ":" + target->port.value_or("");
}

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// The rule as the install plan states it, with the one freedom it leaves: [::1] without a port.
bool plan_rule(std::string_view url) {
  if (!url.starts_with("http://")) {
    return false;
  }
  const std::string_view rest = url.substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority == "[::1]") {
    return true;
  }
  const auto colon = authority.rfind(':');
  return loopback_host(colon == std::string_view::npos ? authority : authority.substr(0, colon));
}

// Whatever the schemes allowed, an accepted address reaches a loopback host on a usable port.
void check_accepted(const std::string& url, std::initializer_list<std::string_view> schemes) {
  const auto target = client_target(url);
  FUZZ_CHECK(target && loopback_host(target->host), "{:?} accepted but the client connects to {}", url,
             describe(target));
  FUZZ_CHECK(std::ranges::find(schemes, target->scheme) != schemes.end(), "{:?} accepted with the scheme {:?}", url,
             target->scheme);
  if (target->port) {
    const auto port = util::parse_unsigned<std::uint16_t>(*target->port);
    FUZZ_CHECK(port && *port != 0, "{:?} accepted with the port {:?}", url, *target->port);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using util::http::LoopbackScheme;
  const std::string url(fuzz_support::as_text(data, size));
  const bool http = util::http::is_loopback_url(url, LoopbackScheme::kHttp);
  const bool either = util::http::is_loopback_url(url, LoopbackScheme::kHttpOrHttps);
  FUZZ_CHECK(!http || either, "{:?} accepted over http alone but not with https too", url);
  FUZZ_CHECK(http || !either || url.starts_with("https://"), "{:?} accepted only with https but is not https", url);
  if (either) {
    check_accepted(url, {"http", "https"});
  }
  if (!http) {
    return 0;
  }
  check_accepted(url, {"http"});
  FUZZ_CHECK(plan_rule(url), "{:?} accepted against the plan's rule", url);
  const auto target = client_target(url);
  for (const std::uint16_t port : {1, 80, 8080, 65535}) {
    const std::string polled = install::effects::detail::with_port(url, port);
    const auto polled_target = client_target(polled);
    FUZZ_CHECK(polled_target && polled_target->host == target->host, "{:?} polled on port {} as {:?} reaches {}", url,
               port, polled, describe(polled_target));
  }
  return 0;
}
