// Load on the local driver API from a second process: starts the process-wide API in a
// temporary data root and runs `wrk` against it with the bearer token, once for a package
// that is installed ("ready") and once for one whose job runs ("downloading").
//
//   build/bench/local_api_bench [seconds=10] [connections=100] [threads=4]
//
// Prints wrk's report with latency percentiles; exits 1 when any request failed (socket
// errors, time-outs or an answer other than 200).
#include "install/process.h"
#include "local_api.h"
#include "util/files.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Report lines that wrk's Lua `done` hook prints, so the figures need no scraping of its text.
constexpr const char* kScript = R"(
wrk.method = "POST"
wrk.headers["authorization"] = "Bearer %TOKEN%"
wrk.headers["content-type"] = "application/json"
wrk.body = '%BODY%'
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests %d, %.0f req/s, non-2xx %d, errors connect %d read %d write %d timeout %d\n",
    summary.requests, summary.requests / (summary.duration / 1e6), e.status, e.connect, e.read, e.write, e.timeout))
  io.write(string.format("latency us: p50 %d, p90 %d, p99 %d, p99.9 %d, max %d\n",
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency:percentile(99.9), latency.max))
end
)";

std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

bool run_wrk(const fs::path& folder, const std::string& name, const std::string& url, const std::string& token,
             const std::string& body, int seconds, int connections, int threads) {
  const fs::path script = folder / (name + ".lua");
  // The script holds the token: private like local-api.json.
  if (!util::write_file(script, replace(replace(kScript, "%TOKEN%", token), "%BODY%", body), 0600)) {
    std::fprintf(stderr, "cannot write %s\n", script.c_str());
    return false;
  }
  const auto run = install::process::run_with_options(
      "wrk",
      {"-t", std::to_string(threads), "-c", std::to_string(connections), "-d", fmt::format("{}s", seconds), "--timeout",
       "5s", "--latency", "-s", script.string(), url + "/drivers/ensure"},
      {}, static_cast<std::uint64_t>(seconds + 30) * 1000);
  if (!run) {
    std::fprintf(stderr, "wrk: %s\n", run.error().display().c_str());
    return false;
  }
  std::printf("== %s (%d connections, %d threads, %d s)\n%s", name.c_str(), connections, threads, seconds,
              run->stdout_text.c_str());
  const bool clean = run->code == 0 && run->stdout_text.find("Non-2xx") == std::string::npos &&
                     run->stdout_text.find("Socket errors") == std::string::npos;
  return clean;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 100;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;

  std::string pattern = (fs::temp_directory_path() / "pelto-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  const fs::path connector = folder / "bravik";
  fs::create_directories(connector / "drivers/ready/1.0.0/linux-x64");
  (void)util::write_file(connector / "drivers/ready/1.0.0/linux-x64/driver.json", "{}");

  std::atomic<int> callbacks{0};
  const auto started =
      local_api::start(folder / "pelto", connector, [&](const std::string&, const std::string&) { ++callbacks; });
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  const auto [url, token] = local_api::ambiente().value();

  bool clean = run_wrk(folder, "ready", url, token, R"({"package":"ready@1.0.0","target":"linux-x64"})", seconds,
                       connections, threads);
  clean = run_wrk(folder, "downloading", url, token, R"({"package":"busy@1.0.0","target":"linux-x64"})", seconds,
                  connections, threads) &&
          clean;
  std::printf("callbacks: %d (one job)\n", callbacks.load());
  clean = clean && callbacks.load() == 1;

  std::error_code ec;
  fs::remove_all(folder, ec);
  std::printf("%s\n", clean ? "no request failed" : "SOME REQUESTS FAILED");
  return clean ? 0 : 1;
}
