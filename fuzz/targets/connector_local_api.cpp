// The connector's own `local-api.json`, read for its API port: `bravik::base_url` with the
// connector's data folder holding a file of any bytes. The answer is always a loopback
// address with a port from 1 to 65535: the file's `port` when that is a plain integer in
// range, else 5000.
#include "services/bravik.h"
#include "support/fuzz_support.h"
#include "util/json.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

const fs::path& connector_dir() {
  static const fs::path dir = [] {
    const fs::path data_home = fuzz_support::scratch() / "xdg";
    fuzz_support::reset_dir(data_home / "pelto-bravik");
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    return data_home / "pelto-bravik";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  fuzz_support::put_file(connector_dir() / "local-api.json", text);

  const std::string url = bravik::base_url();
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  FUZZ_CHECK(url.starts_with(kPrefix), "base url {}", url);
  const std::string port_text = url.substr(kPrefix.size());
  FUZZ_CHECK(!port_text.empty() && port_text.size() <= 5 &&
                 port_text.find_first_not_of("0123456789") == std::string::npos && port_text.front() != '0',
             "port text {}", port_text);
  const unsigned long port = std::stoul(port_text);
  FUZZ_CHECK(port >= 1 && port <= 65535, "port {}", port);

  // A strict object with a usable `port` gives exactly that port.
  const auto value = util::json::parse_strict(text);
  if (value && value->is_object() && value->contains("port")) {
    const auto wanted = util::json::as_u64(value->at("port"));
    if (wanted && *wanted >= 1 && *wanted <= 65535) {
      FUZZ_CHECK(port == *wanted, "port {} read as {}", *wanted, port);
    } else {
      FUZZ_CHECK(port == 5000, "unusable port {} read as {}", value->at("port").dump(), port);
    }
  }
  return 0;
}
