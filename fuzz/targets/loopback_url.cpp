// The healthcheck address check `install::steps::is_loopback_url` on any text. An address it
// accepts is plain http whose host, read the way the HTTP client reads it, is 127.0.0.1,
// localhost or [::1], with no user part; it also passes the address rule of the install plan
// (the text before the authority's last ":" is one of those hosts; [::1] may also stand
// without a port). The healthcheck polls the
// address with the app's port put in by `effects::detail::with_port`, which must keep it
// passing with the same host.
#include "install/effects_detail.h"
#include "install/steps.h"
#include "support/fuzz_support.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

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

// The host as the HTTP client will connect to it, or nothing when the client refuses the
// address or it names a user.
std::optional<std::string> client_host(const std::string& url) {
  const std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  if (part(parsed.get(), CURLUPART_SCHEME) != "http" || part(parsed.get(), CURLUPART_USER) ||
      part(parsed.get(), CURLUPART_PASSWORD)) {
    return std::nullopt;
  }
  return part(parsed.get(), CURLUPART_HOST);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(fuzz_support::as_text(data, size));
  if (!install::steps::is_loopback_url(url)) {
    return 0;
  }
  FUZZ_CHECK(plan_rule(url), "{:?} accepted against the plan's rule", url);
  const auto host = client_host(url);
  FUZZ_CHECK(host && loopback_host(*host), "{:?} accepted but the client connects to {:?}", url,
             host.value_or("nothing"));
  for (const std::uint16_t port : {1, 80, 8080, 65535}) {
    const std::string polled = install::effects::detail::with_port(url, port);
    const auto polled_host = client_host(polled);
    FUZZ_CHECK(polled_host == host, "{:?} polled on port {} as {:?} reaches {:?}", url, port, polled,
               polled_host.value_or("nothing"));
  }
  return 0;
}
