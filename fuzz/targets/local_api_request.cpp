// The launcher's loopback API: `local_api::servir` serving one connection that carries the
// fuzzer's bytes and then ends. The answer must be byte for byte one of the fixed answers,
// or no answer at all (the connection closed); only a request holding the right token gets
// past the 401 answer, and the token never appears in an answer.
#include "local_api.h"
#include "support/fuzz_support.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToken = "4f1c0d9e8b7a6f5e4d3c2b1a09f8e7d6c5b4a3928170f6e5d4c3b2a190807060";

// The answers as the connector reads them: status line, three headers, compact JSON body.
std::string fixed(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} X\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status,
      body.size(), body);
}

const std::array<std::string, 6>& answers() {
  static const std::array<std::string, 6> all = {
      fixed(401, R"({"error":"token inválido"})"),
      fixed(404, R"({"error":"rota desconhecida"})"),
      fixed(400, R"({"error":"package (id@versão) e target inválidos"})"),
      fixed(200, R"({"status":"ready"})"),
      fixed(200, R"({"status":"downloading"})"),
      fixed(200, R"({"status":"failed"})"),
  };
  return all;
}

// The connector's data folder with one installed package, pelto-escpos@1.0.0 for linux-x64.
const fs::path& connector_dir() {
  static const fs::path dir = [] {
    const fs::path d = fuzz_support::scratch() / "connector";
    const fs::path installed = d / "drivers" / "pelto-escpos" / "1.0.0" / "linux-x64";
    fuzz_support::reset_dir(installed);
    fuzz_support::put_file(installed / "driver.json", R"({"files":{},"library":"x.so"})");
    return d;
  }();
  return dir;
}

// The bytes the peer receives, read until the server closes its end.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A server that closes with request bytes still unread resets the connection; whatever it
    // wrote before comes first.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return out;
    }
    FUZZ_CHECK(n > 0, "reading the answer failed: {}", std::strerror(errno));
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request = fuzz_support::as_text(data, size);
  std::atomic<int> callbacks{0};
  local_api::LocalApi api(
      "http://127.0.0.1:1", std::string(kToken), connector_dir(),
      [&](const std::string&, const std::string&) { ++callbacks; },
      local_api::Tuning{.now = {}, .read_timeout = std::chrono::seconds(2)});
  // A job the UI reported as failed: its next request answers "failed".
  api.finalizar("pelto-falho@2.0.0", "linux-x64", false);

  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  util::UniqueFd peer(ends[0]);
  util::UniqueFd server(ends[1]);
  // The whole request fits in the socket before the server reads a byte.
  const int room = 4 << 20;
  FUZZ_CHECK(::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) == 0 ||
                 ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room) == 0,
             "socket buffer");
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(peer.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    FUZZ_CHECK(n > 0, "the request of {} bytes does not fit the socket: {}", request.size(), std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(peer.get(), SHUT_WR);

  (void)local_api::servir(api, std::move(server));
  const std::string answer = read_all(peer.get());

  FUZZ_CHECK(answer.find(kToken) == std::string::npos, "the answer echoes the token");
  if (answer.empty()) {
    // A header block that ends well before the 65,536-byte limit (one read of 4,096 bytes
    // past it still within) is always answered.
    const auto end = request.find("\r\n\r\n");
    FUZZ_CHECK(end == std::string_view::npos || end + 4 + 4096 > 65536, "a complete request went unanswered");
    FUZZ_CHECK(callbacks == 0, "the callback ran for an unanswered request");
    return 0;
  }
  const auto& all = answers();
  const auto which = std::ranges::find(all, answer);
  FUZZ_CHECK(which != all.end(), "answer outside the fixed set: {:?}", answer);
  const bool authorised = which != all.begin();
  FUZZ_CHECK(!authorised || request.find(kToken) != std::string_view::npos, "answered {:?} without the token", answer);
  // A new job calls the UI once; nothing else does, and "downloading" comes only from a new
  // job here, since the API starts without running jobs.
  FUZZ_CHECK((callbacks == 1) == (*which == all[4]) && callbacks <= 1, "callback ran {} times for {:?}",
             callbacks.load(), answer);
  return 0;
}
