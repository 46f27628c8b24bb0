// The local driver API against nginx on the same loopback, paired: both servers answer the
// same POST with the same JSON and close the connection after it (one request per
// connection, as the API does), and `wrk` loads them alternately, A B A B ..., with the same
// settings. Each pair gives a throughput ratio and a p99 latency ratio (API / nginx); the
// medians of those ratios are the result. A run with any failed request (socket error,
// time-out, non-2xx answer) or an answer body that differs between the two fails the
// benchmark.
//
//   build/bench/local_api_bench [--pairs 5] [--seconds 5] [--connections 100] [--threads 4]
//                               [--request ready|downloading] [--busy]
//
// --request: "ready" asks for an installed package, "downloading" for one whose job runs.
// --busy: one CPU burner process per core runs during every run of both sides.
// The API runs in this process; nginx (Debian's nginx-light, master and `auto` workers),
// wrk and the burners each run in their own processes. Exits 1 when a check failed.
#include "services/local_api.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Settings {
  int pairs = 5;
  int seconds = 5;
  int connections = 100;
  int threads = 4;
  std::string request = "ready";
  bool busy = false;
};

std::optional<Settings> parse_arguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--busy") {
      settings.busy = true;
      continue;
    }
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (flag == "--pairs") {
      settings.pairs = std::atoi(value.c_str());
    } else if (flag == "--seconds") {
      settings.seconds = std::atoi(value.c_str());
    } else if (flag == "--connections") {
      settings.connections = std::atoi(value.c_str());
    } else if (flag == "--threads") {
      settings.threads = std::atoi(value.c_str());
    } else if (flag == "--request") {
      settings.request = value;
    } else {
      return std::nullopt;
    }
  }
  if (settings.pairs < 1 || settings.seconds < 1 || settings.connections < 1 || settings.threads < 1 ||
      (settings.request != "ready" && settings.request != "downloading")) {
    return std::nullopt;
  }
  return settings;
}

// wrk's own summary, printed by the script's `done` hook as one line of numbers.
constexpr const char* kScript = R"(
wrk.method = "POST"
wrk.headers["authorization"] = "Bearer %TOKEN%"
wrk.headers["content-type"] = "application/json"
wrk.body = '%BODY%'
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %.3f %d %d %d %d %d %d %d %d %d\n",
    summary.requests, summary.requests / (summary.duration / 1e6), e.status, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50), latency:percentile(99), latency:percentile(99.9), latency.max))
end
)";

struct Run {
  long requests = 0;
  double rate = 0;
  long non_2xx = 0;
  long connect_errors = 0, read_errors = 0, write_errors = 0, timeouts = 0;
  long p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;

  bool clean() const {
    return requests > 0 && non_2xx == 0 && connect_errors == 0 && read_errors == 0 && write_errors == 0 &&
           timeouts == 0;
  }
};

std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Runs wrk in its own process with its output in a file, waiting without polling: this
// process's threads are the API's, and must have the CPU to themselves.
std::optional<Run> run_wrk(const Settings& settings, const fs::path& script, const fs::path& output,
                           const std::string& url) {
  std::vector<std::string> argv = {"wrk",
                                   "-t",
                                   std::to_string(settings.threads),
                                   "-c",
                                   std::to_string(settings.connections),
                                   "-d",
                                   fmt::format("{}s", settings.seconds),
                                   "--timeout",
                                   "5s",
                                   "--latency",
                                   "-s",
                                   script.string(),
                                   url};
  std::vector<char*> pointers;
  for (auto& arg : argv) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "wrk", &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "wrk: %s\n", std::strerror(spawned));
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string text = util::read_file(output).value_or("");
  const auto at = text.find("RESULT ");
  Run result;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos ||
      std::sscanf(text.c_str() + at, "RESULT %ld %lf %ld %ld %ld %ld %ld %ld %ld %ld %ld", &result.requests,
                  &result.rate, &result.non_2xx, &result.connect_errors, &result.read_errors, &result.write_errors,
                  &result.timeouts, &result.p50_us, &result.p99_us, &result.p999_us, &result.max_us) != 11) {
    std::fprintf(stderr, "wrk gave no summary:\n%s\n", text.c_str());
    return std::nullopt;
  }
  return result;
}

// One POST on a fresh connection, read until the server closes it; the body of the answer
// and its status line, or nothing.
struct Answer {
  std::string status_line;
  std::string body;
};
std::optional<Answer> fetch(std::uint16_t port, const std::string& token, const std::string& body) {
  util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  const std::string request = fmt::format(
      "POST /drivers/ensure HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\ncontent-type: "
      "application/json\r\ncontent-length: {}\r\n\r\n{}",
      token, body.size(), body);
  if (!util::write_all(fd.get(), request)) {
    return std::nullopt;
  }
  std::string reply;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return std::nullopt;
  }
  return Answer{reply.substr(0, reply.find("\r\n")), reply.substr(head_end + 4)};
}

// A child process started with posix_spawnp and ended, by its own pid, when this goes.
class Child {
 public:
  static std::optional<Child> spawn(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (auto& arg : argv) {
      pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
      return std::nullopt;
    }
    return Child(pid);
  }
  // A process that spins on the CPU until it is killed.
  static std::optional<Child> burner() {
    const pid_t pid = ::fork();
    if (pid < 0) {
      return std::nullopt;
    }
    if (pid == 0) {
      volatile unsigned long spin = 0;
      for (;;) {
        spin = spin + 1;
      }
    }
    return Child(pid);
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Ends the process with `signal` and waits for it.
  void stop(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

std::string nginx_config(const fs::path& prefix, std::uint16_t port, const std::string& answer) {
  return fmt::format(R"(daemon off;
master_process on;
worker_processes auto;
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{
  worker_connections 4096;
}}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  # One request per connection, as the local API answers ("connection: close").
  keepalive_timeout 0;
  server {{
    listen 127.0.0.1:{port};
    location = /drivers/ensure {{
      default_type application/json;
      return 200 '{answer}';
    }}
  }}
}}
)",
                     fmt::arg("user", ::geteuid() == 0 ? "user root;" : ""), fmt::arg("prefix", prefix.string()),
                     fmt::arg("port", port), fmt::arg("answer", answer));
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load_average() {
  const auto text = util::read_file("/proc/loadavg");
  if (!text) {
    return "?";
  }
  return text->substr(0, text->find(' ', text->find(' ', text->find(' ') + 1) + 1));
}

// A loopback port that was free a moment ago, for nginx's `listen`.
std::optional<std::uint16_t> free_port() {
  auto fd = util::listen_loopback(0);
  if (!fd) {
    return std::nullopt;
  }
  const auto port = util::bound_port(fd->get());
  return port ? std::optional(*port) : std::nullopt;
}

bool wait_until_answering(std::uint16_t port, const std::string& token, const std::string& body) {
  for (int i = 0; i < 200; ++i) {
    if (fetch(port, token, body)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_arguments(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: %s [--pairs N] [--seconds S] [--connections C] [--threads T] "
                 "[--request ready|downloading] [--busy]\n",
                 argv[0]);
    return 2;
  }
  const Settings settings = *parsed;

  std::string pattern = (fs::temp_directory_path() / "pelto-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{folder};

  // Burners first: forked while this process has one thread.
  std::vector<Child> burners;
  if (settings.busy) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      auto burner = Child::burner();
      if (!burner) {
        std::perror("fork");
        return 1;
      }
      burners.push_back(std::move(*burner));
    }
  }

  const fs::path connector = folder / "bravik";
  fs::create_directories(connector / "drivers/ready/1.0.0/linux-x64");
  fs::create_directories(folder / "pelto");
  if (!util::write_file(connector / "drivers/ready/1.0.0/linux-x64/driver.json", "{}")) {
    std::fprintf(stderr, "cannot write driver.json\n");
    return 1;
  }
  std::atomic<int> callbacks{0};
  const auto started =
      local_api::start(folder / "pelto", connector, [&](const std::string&, const std::string&) { ++callbacks; });
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  const auto [api_url, token] = local_api::ambiente().value();
  const auto api_port = static_cast<std::uint16_t>(std::stoi(api_url.substr(api_url.rfind(':') + 1)));

  const std::string body =
      fmt::format(R"({{"package":"{}@1.0.0","target":"linux-x64"}})", settings.request == "ready" ? "ready" : "busy");
  const std::string expected_body = fmt::format(R"({{"status":"{}"}})", settings.request);

  const auto nginx_port = free_port();
  if (!nginx_port) {
    std::fprintf(stderr, "no free port for nginx\n");
    return 1;
  }
  const fs::path nginx_prefix = folder / "nginx";
  fs::create_directories(nginx_prefix);
  if (!util::write_file(nginx_prefix / "nginx.conf", nginx_config(nginx_prefix, *nginx_port, expected_body))) {
    std::fprintf(stderr, "cannot write nginx.conf\n");
    return 1;
  }
  auto nginx = Child::spawn({"nginx", "-p", nginx_prefix.string(), "-c", (nginx_prefix / "nginx.conf").string()});
  if (!nginx || !wait_until_answering(*nginx_port, token, body)) {
    std::fprintf(stderr, "nginx did not start; see %s\n", (nginx_prefix / "error.log").c_str());
    return 1;
  }

  // Both sides give the same answer body with status 200.
  const auto ours = fetch(api_port, token, body);
  const auto theirs = fetch(*nginx_port, token, body);
  if (!ours || !theirs || ours->body != expected_body || theirs->body != expected_body ||
      !ours->status_line.starts_with("HTTP/1.1 200") || !theirs->status_line.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "the answers differ: API %s %s, nginx %s %s\n", ours ? ours->status_line.c_str() : "-",
                 ours ? ours->body.c_str() : "-", theirs ? theirs->status_line.c_str() : "-",
                 theirs ? theirs->body.c_str() : "-");
    return 1;
  }

  // The script holds the token: private like local-api.json.
  const fs::path script = folder / "bench.lua";
  if (!util::write_file(script, replace(replace(kScript, "%TOKEN%", token), "%BODY%", body), 0600)) {
    std::fprintf(stderr, "cannot write %s\n", script.c_str());
    return 1;
  }

  std::printf("local API vs nginx: %d pairs, wrk -t%d -c%d -d%ds, request \"%s\", %s machine, load before %s\n",
              settings.pairs, settings.threads, settings.connections, settings.seconds, settings.request.c_str(),
              settings.busy ? "busy (one burner per core)" : "quiet", load_average().c_str());
  std::printf("%-5s %12s %9s %12s %9s %10s %10s\n", "pair", "API req/s", "API p99", "nginx req/s", "nginx p99",
              "req/s x", "p99 x");
  std::vector<double> rate_ratios;
  std::vector<double> p99_ratios;
  bool clean = true;
  for (int pair = 1; pair <= settings.pairs; ++pair) {
    const auto api = run_wrk(settings, script, folder / "wrk.out", api_url + "/drivers/ensure");
    const auto reference =
        run_wrk(settings, script, folder / "wrk.out", fmt::format("http://127.0.0.1:{}/drivers/ensure", *nginx_port));
    if (!api || !reference) {
      return 1;
    }
    for (const auto& [name, run] : {std::pair{"API", &*api}, std::pair{"nginx", &*reference}}) {
      if (!run->clean()) {
        std::printf("  %s run FAILED requests: non-2xx %ld, connect %ld, read %ld, write %ld, timeout %ld\n", name,
                    run->non_2xx, run->connect_errors, run->read_errors, run->write_errors, run->timeouts);
        clean = false;
      }
    }
    rate_ratios.push_back(api->rate / reference->rate);
    p99_ratios.push_back(static_cast<double>(api->p99_us) / static_cast<double>(std::max(1L, reference->p99_us)));
    std::printf("%-5d %12.0f %6.2f ms %12.0f %6.2f ms %9.2fx %9.2fx\n", pair, api->rate, api->p99_us / 1000.0,
                reference->rate, reference->p99_us / 1000.0, rate_ratios.back(), p99_ratios.back());
    std::fflush(stdout);
  }
  nginx->stop(SIGQUIT);
  burners.clear();

  std::printf("median of pair ratios: throughput %.2fx nginx, p99 %.2fx nginx; load after %s\n", median(rate_ratios),
              median(p99_ratios), load_average().c_str());
  if (settings.request == "downloading") {
    // The first request made the one job; every later one found it running.
    std::printf("callbacks: %d (one job)\n", callbacks.load());
    clean = clean && callbacks.load() == 1;
  }
  std::printf("%s\n", clean ? "no request failed" : "SOME REQUESTS FAILED");
  return clean ? 0 : 1;
}
