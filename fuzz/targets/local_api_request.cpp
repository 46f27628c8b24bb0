// The launcher's loopback API: `local_api::servir` reading and answering one connection that
// carries the fuzzer's bytes and then ends, as the server does. The answer must be byte for
// byte one of the fixed answers, or no answer at all (the connection closed); only a request
// holding the right token gets past the 401 answer, and the token never appears in an answer.
#include "services/local_api.h"
#include "services/local_api/request.h"
#include "support/fuzz_support.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request = fuzz_support::as_text(data, size);
  std::atomic<int> callbacks{0};
  local_api::LocalApi api("http://127.0.0.1:1", std::string(kToken), connector_dir(),
                          [&](const std::string&, const std::string&) { ++callbacks; });
  // A job the UI reported as failed: its next request answers "failed".
  api.finalizar("pelto-falho@2.0.0", "linux-x64", false);

  const auto served = local_api::servir(api, request);
  const auto end = request.find("\r\n\r\n");
  const bool block_ends = end != std::string_view::npos;
  if (!served) {
    // A header block that ends well before the limit (one read past it still within) is
    // always answered.
    FUZZ_CHECK(!block_ends || end + 4 + local_api::kReadChunk > local_api::kMaxHeaderBlock,
               "a complete request went unanswered");
    FUZZ_CHECK(callbacks == 0, "the callback ran for an unanswered request");
    return 0;
  }
  const std::string& answer = *served;
  FUZZ_CHECK(answer.find(kToken) == std::string::npos, "the answer echoes the token");
  FUZZ_CHECK(block_ends && end + 4 <= local_api::kMaxHeaderBlock, "answered a header block past the limit");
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
