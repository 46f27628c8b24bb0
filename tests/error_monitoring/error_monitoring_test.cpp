#include "error_monitoring/error_monitoring.h"

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/spawn.h"
#include "util/text.h"
#include "util/time.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace error_monitoring {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpServer;
using util::json::Json;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kPath = "/api/9/envelope/";
using testing_support::kPatience;
using testing_support::patient;

// Settings for `base`, whose requests may take as long as a loaded machine needs: a request
// given up on would be sent again.
Settings settings_for(const std::string& base, std::chrono::milliseconds fatal_deadline = std::chrono::seconds(3)) {
  Settings settings;
  settings.base = base;
  settings.public_key = kKey;
  settings.fatal_deadline = fatal_deadline;
  settings.request_timeout = patient(kPatience);
  return settings;
}

std::string host_name() {
  std::array<char, 256> name{};
  gethostname(name.data(), name.size() - 1);
  return name.data();
}

// The error-report endpoint: answers every envelope with `status` and keeps the request target,
// query included, of each.
class Recorder {
 public:
  explicit Recorder(int status = 200) {
    server_.route("POST", kPath, [this, status](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(request.target);
      }
      arrived_.notify_all();
      response.status = status;
      if (status == 429) {
        response.set_header("Retry-After", "60");
      }
      response.set_content("{}", "application/json");
    });
  }

  std::string base() const { return server_.url(""); }
  int port() const { return server_.port(); }

  // The requests once `count` have come.
  std::vector<HttpServer::Recorded> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(arrived_.wait_for(lock, patient(kPatience), [&] { return targets_.size() >= count; }))
        << "expected " << count << " envelopes";
    lock.unlock();
    return server_.requests();
  }
  std::vector<HttpServer::Recorded> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> targets_;
  HttpServer server_;  // last: its handlers stop before the members they use go
};

// An endpoint that takes the request and keeps it without an answer until it is destroyed.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    server_.route("POST", kPath, [this](const httplib::Request&, httplib::Response& response) {
      while (server_.pause(20ms)) {
      }
      answered_ = true;
      response.status = 200;
    });
  }
  std::string base() const { return server_.url(""); }
  bool received(int count) const { return server_.wait_for_hits(kPath, count, kPatience); }
  int hits() const { return server_.hits(kPath); }
  bool answered() const { return answered_; }

 private:
  std::atomic<bool> answered_{false};
  HttpServer server_;  // last: its handlers stop before the flag they set goes
};

// A loopback port that refuses connections for as long as the object lives: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  util::UniqueFd fd_;
  int port_ = 0;
};

// The three lines of an envelope.
struct Envelope {
  Json header;
  Json item;
  Json event;
  std::string payload;
};

Envelope read_envelope(const std::string& body) {
  EXPECT_TRUE(body.ends_with('\n')) << body;
  const auto lines = util::split_lines(body);
  EXPECT_EQ(lines.size(), 3U) << body;
  Envelope envelope;
  if (lines.size() != 3) {
    return envelope;
  }
  auto parse = [](std::string_view line) {
    auto value = util::json::parse_strict(line);
    EXPECT_TRUE(value) << line;
    return value ? *value : Json();
  };
  envelope.header = parse(lines[0]);
  envelope.item = parse(lines[1]);
  envelope.event = parse(lines[2]);
  envelope.payload = std::string(lines[2]);
  return envelope;
}

bool is_event_id(const Json& value) {
  if (!value.is_string() || value.get<std::string>().size() != 32) {
    return false;
  }
  const auto text = value.get<std::string>();
  return std::ranges::all_of(text, [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// The request carries the envelope to the envelope URL with the transport's one header, beside
// those HTTP itself needs.
void expect_post(const HttpServer::Recorded& request, int port) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kPath);
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string lowered = name;
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // What the test server adds of its own about the connection.
    if (lowered == "remote_addr" || lowered == "remote_port" || lowered == "local_addr" || lowered == "local_port") {
      continue;
    }
    headers.emplace(lowered, value);
  }
  const std::map<std::string, std::string> expected = {
      {"content-length", std::to_string(request.body.size())},
      {"content-type", "application/x-sentry-envelope"},
      {"host", "127.0.0.1:" + std::to_string(port)},
  };
  EXPECT_EQ(headers, expected);
}

// The envelope holds one fatal "panic" event of `thread` with `message`, from this release.
void expect_panic(const Envelope& envelope, int port, const std::string& thread, const std::string& message) {
  EXPECT_EQ(envelope.header.size(), 3U) << envelope.header.dump();
  EXPECT_TRUE(is_event_id(envelope.header["event_id"])) << envelope.header.dump();
  EXPECT_EQ(envelope.header["dsn"], "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(port) + "/9");
  EXPECT_TRUE(util::parse_rfc3339(envelope.header.value("sent_at", ""))) << envelope.header.dump();
  EXPECT_EQ(envelope.item, (Json{{"type", "event"}, {"length", envelope.payload.size()}}));

  const Json& event = envelope.event;
  EXPECT_EQ(event["event_id"], envelope.header["event_id"]);
  EXPECT_TRUE(util::parse_rfc3339(event.value("timestamp", ""))) << event.dump();
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["release"], "pelto-launcher@1.5.3");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["server_name"], host_name());
  for (const char* context : {"os", "device", "runtime"}) {
    EXPECT_TRUE(event["contexts"].contains(context)) << context;
  }
  ASSERT_EQ(event["exception"]["values"].size(), 1U) << event.dump();
  const Json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "panic");
  EXPECT_EQ(exception["value"], message);
  EXPECT_EQ(exception["mechanism"], (Json{{"type", "panic"}, {"handled", false}}));
  EXPECT_FALSE(exception["stacktrace"]["frames"].empty()) << "the stack of the panicking thread";
  ASSERT_EQ(event["threads"]["values"].size(), 1U);
  EXPECT_EQ(event["threads"]["values"][0]["name"], thread);
  EXPECT_EQ(event["threads"]["values"][0]["id"], exception["thread_id"]);
}

std::string message_of(const HttpServer::Recorded& request) {
  return read_envelope(request.body).event["exception"]["values"][0].value("value", "");
}

TEST(ErrorMonitoring, APanicOfAWorkerThreadReachesTheEndpointOnce) {
  // The client's usual environment variables change nothing.
  testing_support::ScopedEnv other_dsn("SENTRY_DSN", "http://ffffffffffffffffffffffffffffffff@127.0.0.1:1/5");
  testing_support::ScopedEnv other_release("SENTRY_RELEASE", "outro@0.0.1");
  testing_support::ScopedEnv other_environment("SENTRY_ENVIRONMENT", "staging");
  Recorder recorder;
  auto guard = start(settings_for(recorder.base()));
  ASSERT_TRUE(guard);

  std::thread worker([] {
    pthread_setname_np(pthread_self(), "pelto-worker");
    try {
      throw std::runtime_error("estado inesperado: DATABASE_URL=postgres://pelto:s3nh4@127.0.0.1:55432/pelto");
    } catch (...) {
      capture_panic(current_thread_name(), describe_exception(std::current_exception()));
    }
  });
  worker.join();

  const auto requests = recorder.wait_for(1);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(recorder.targets(),
            std::vector<std::string>{std::string(kPath) + "?sentry_key=" + kKey + "&sentry_version=7"});
  expect_post(requests[0], recorder.port());
  expect_panic(read_envelope(requests[0].body), recorder.port(), "pelto-worker",
               "std::runtime_error: estado inesperado: DATABASE_URL=[removido]");
  EXPECT_EQ(requests[0].body.find("s3nh4"), std::string::npos) << "no secret anywhere in the envelope";
}

// The layers below error reporting (the watchdog, the local API) report through util::panic:
// once reporting has started, their panics reach the endpoint as any other, named after the
// thread and without secrets.
TEST(ErrorMonitoring, APanicReportedFromALowerLayerReachesTheEndpoint) {
  Recorder recorder;
  auto guard = start(settings_for(recorder.base()));
  ASSERT_TRUE(guard);
  std::thread watchdog([] {
    pthread_setname_np(pthread_self(), "pelto-watchdog");
    util::panic::report("watchdog: erro inesperado: DATABASE_URL=postgres://pelto:s3nh4@127.0.0.1:55432/pelto");
  });
  watchdog.join();

  const auto requests = recorder.wait_for(1);
  ASSERT_EQ(requests.size(), 1U);
  expect_panic(read_envelope(requests[0].body), recorder.port(), "pelto-watchdog",
               "watchdog: erro inesperado: DATABASE_URL=[removido]");
  EXPECT_EQ(requests[0].body.find("s3nh4"), std::string::npos) << "no secret anywhere in the envelope";
}

TEST(ErrorMonitoring, PanicsAtTheSameTimeSendOneEnvelopeEach) {
  Recorder recorder;
  auto guard = start(settings_for(recorder.base()));
  ASSERT_TRUE(guard);
  std::latch together(2);
  auto panic = [&together](const char* message) {
    together.arrive_and_wait();
    capture_panic(current_thread_name(), message);
  };
  std::thread first(panic, "falha um");
  std::thread second(panic, "falha dois");
  first.join();
  second.join();

  const auto requests = recorder.wait_for(2);
  ASSERT_EQ(requests.size(), 2U);
  const std::set<std::string> messages = {message_of(requests[0]), message_of(requests[1])};
  EXPECT_EQ(messages, (std::set<std::string>{"falha um", "falha dois"}));
  EXPECT_NE(read_envelope(requests[0].body).header["event_id"], read_envelope(requests[1].body).header["event_id"]);
}

TEST(ErrorMonitoring, NoAnswerLeadsToASecondAttempt) {
  for (const int status : {200, 400, 429, 500, 503}) {
    Recorder recorder(status);
    auto guard = start(settings_for(recorder.base()));
    ASSERT_TRUE(guard);
    capture_panic("main", "primeira");
    capture_panic("main", "segunda");
    // One sending thread posts in order: a retry of the first would come before the second.
    const auto requests = recorder.wait_for(2);
    ASSERT_EQ(requests.size(), 2U) << status;
    EXPECT_EQ(message_of(requests[0]), "primeira") << status;
    EXPECT_EQ(message_of(requests[1]), "segunda") << status << ": not held back after a 429 either";
  }
}

TEST(ErrorMonitoring, AnEndpointThatNeverAnswersHoldsNobodyUp) {
  SilentEndpoint endpoint;
  // A POST that would wait far longer than the test runs: whoever returns did not wait for it.
  Settings settings = settings_for(endpoint.base(), std::chrono::milliseconds(500));
  settings.request_timeout = std::chrono::hours(1);
  auto guard = start(settings);
  ASSERT_TRUE(guard);
  EXPECT_EQ(endpoint.hits(), 0) << "starting sends nothing";

  capture_panic("pelto-worker", "primeira");
  ASSERT_TRUE(endpoint.received(1));
  capture_panic("pelto-worker", "segunda");
  EXPECT_FALSE(endpoint.answered()) << "a panic returns while an earlier report is still held";

  std::thread([] { capture_fatal("main", "fim fatal"); }).join();
  EXPECT_FALSE(endpoint.answered()) << "a fatal end gives up waiting while the endpoint still holds the report";

  guard.reset();
  EXPECT_FALSE(endpoint.answered()) << "stopping does not wait for the endpoint either";
}

TEST(ErrorMonitoring, ARefusingEndpointLosesTheReportAndNothingElse) {
  RefusingPort port;
  auto guard = start(settings_for(port.base()));
  ASSERT_TRUE(guard);
  capture_panic("pelto-worker", "perdida");
  std::thread([] { capture_fatal("main", "perdida também"); }).join();
  guard.reset();

  // Reporting goes on working afterwards, to an endpoint that answers.
  Recorder recorder;
  guard = start(settings_for(recorder.base()));
  ASSERT_TRUE(guard);
  capture_panic("pelto-worker", "entregue");
  const auto requests = recorder.wait_for(1);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(message_of(requests[0]), "entregue");
}

TEST(ErrorMonitoring, WithoutAReportAddressNothingStarts) {
  for (const char* base : {"", "api.example.com", "https://", "https:///", "ftp://api.example.com"}) {
    EXPECT_FALSE(start(settings_for(base))) << base;
    capture_panic("main", "sem destino");  // a panic without reporting goes nowhere, quietly
  }
}

TEST(ErrorMonitoring, OneReporterAtATime) {
  Recorder recorder;
  auto guard = start(settings_for(recorder.base()));
  ASSERT_TRUE(guard);
  EXPECT_FALSE(start(settings_for(recorder.base())));
  guard.reset();
  EXPECT_TRUE(start(settings_for(recorder.base())));
}

// How a child process ended, with what it wrote to standard error.
struct Ending {
  int status = 0;
  std::string errors;

  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed_by(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
  bool abnormal() const { return !exited_with(0) && !exited_with(2) && !exited_with(3) && !exited_with(4); }
};

// Runs the panic child in `mode` against `base` and waits for it to end. An endpoint that
// answers gets the child's report however long a loaded machine takes; one that stays silent
// is given up on at the launcher's own deadline.
Ending run_child(const std::string& mode, const std::string& base, bool answering = true) {
  testing_support::TempDir folder;
  const std::string errors_path = (folder.path() / "stderr").string();
  util::SpawnSetup setup;
  setup.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  setup.open(STDERR_FILENO, errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {PANIC_CHILD, mode, base, kKey};
  if (answering) {
    args.push_back(std::to_string(testing_support::patient_ms()));
  }
  auto argv = util::c_strings(args);
  pid_t pid = 0;
  Ending ending;
  if (setup.spawn(&pid, PANIC_CHILD, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << PANIC_CHILD;
    return ending;
  }
  while (waitpid(pid, &ending.status, 0) < 0 && errno == EINTR) {
  }
  ending.errors = testing_support::read_text(errors_path);
  return ending;
}

TEST(ErrorMonitoringFatal, EachFatalEndReachesTheEndpointBeforeTheProcessEnds) {
  struct Case {
    const char* mode;
    std::optional<int> exit_code;  // else: ended by `signal`, or by any failure when that is 0 too
    int signal;
    const char* thread;
    const char* message;
  };
  const Case cases[] = {
      {"fatal-start", 101, 0, "main", "falha ao construir o contexto do aplicativo: JWT_SECRET=[removido] nao lido"},
      {"terminate", std::nullopt, SIGABRT, "pelto-worker",
       "exceção não tratada: std::runtime_error: estado inesperado na fila de downloads"},
      {"abort", std::nullopt, SIGABRT, "pelto-worker", "sinal fatal SIGABRT"},
      // The sanitizers' own handler, when there is one, ends the process after the report.
      {"segv", std::nullopt, 0, "pelto-worker", "sinal fatal SIGSEGV"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    const Ending ending = run_child(c.mode, recorder.base());
    if (c.exit_code) {
      EXPECT_TRUE(ending.exited_with(*c.exit_code)) << c.mode << " status " << ending.status << "\n" << ending.errors;
    } else if (c.signal != 0) {
      EXPECT_TRUE(ending.killed_by(c.signal)) << c.mode << " status " << ending.status << "\n" << ending.errors;
    } else {
      EXPECT_TRUE(ending.abnormal()) << c.mode << " status " << ending.status << "\n" << ending.errors;
    }
    // The report was posted before the process ended: it is there without waiting.
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 1U) << c.mode << "\n" << ending.errors;
    expect_post(requests[0], recorder.port());
    expect_panic(read_envelope(requests[0].body), recorder.port(), c.thread, c.message);
  }
}

TEST(ErrorMonitoringFatal, AnUnreachableEndpointDoesNotKeepADyingProcessAlive) {
  {
    SilentEndpoint endpoint;
    EXPECT_TRUE(run_child("fatal-start", endpoint.base(), false).exited_with(101));
    EXPECT_TRUE(endpoint.received(1));
    EXPECT_FALSE(endpoint.answered()) << "the process ended while the endpoint held its report";
    EXPECT_TRUE(run_child("abort", endpoint.base(), false).killed_by(SIGABRT));
    EXPECT_TRUE(endpoint.received(2));
    EXPECT_FALSE(endpoint.answered());
  }
  RefusingPort port;
  EXPECT_TRUE(run_child("fatal-start", port.base()).exited_with(101));
  EXPECT_TRUE(run_child("abort", port.base()).killed_by(SIGABRT));
}

}  // namespace
}  // namespace error_monitoring
