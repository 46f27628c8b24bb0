#include "services/local_api.h"

#include "services/local_api/server.h"
#include "services/local_api/server_detail.h"

#include "support/loopback_client.h"
#include "support/matchers.h"
#include "support/panics.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/files.h"
#include "util/json.h"
#include "util/net.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using local_api::LocalApi;
using testing_support::eventually;
using testing_support::IsOk;
using testing_support::RawConnection;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBody = R"({"package":"a@1.0.0","target":"linux-x64"})";

// The exact answers, with their content lengths counted by hand.
std::string answer(int status, std::size_t length, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} X\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status,
      length, body);
}
const std::string kReady = answer(200, 18, R"({"status":"ready"})");
const std::string kDownloading = answer(200, 24, R"({"status":"downloading"})");
const std::string kFailed = answer(200, 19, R"({"status":"failed"})");
const std::string kUnauthorized = answer(401, 27, R"({"error":"token inválido"})");
const std::string kUnknownRoute = answer(404, 29, R"({"error":"rota desconhecida"})");
const std::string kBadRequest = answer(400, 52, R"({"error":"package (id@versão) e target inválidos"})");

std::string post(std::string_view body, std::string_view extra_headers = "") {
  return fmt::format(
      "POST /drivers/ensure HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\n{}content-length: {}\r\n\r\n{}",
      kToken, extra_headers, body.size(), body);
}

// The (package, target) pairs the callback was called with, from any thread.
class Calls {
 public:
  void add(const std::string& package, const std::string& target) {
    const std::lock_guard lock(mutex_);
    calls_.emplace_back(package, target);
  }
  std::vector<std::pair<std::string, std::string>> list() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count() const { return list().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// The server on a loopback port of its own, with the production loops and workers. Unlike
// the process-wide one it stops when destroyed, so every test gets a fresh server.
class TestServer {
 public:
  explicit TestServer(local_api::ServerOptions options = {.request_timeout = std::chrono::seconds(60)},
                      local_api::OnEnsure on_ensure = {}) {
    auto fd = util::listen_loopback(0);
    if (!fd) {
      throw std::runtime_error(fd.error().message());
    }
    port_ = util::bound_port(fd->get()).value();
    if (!on_ensure) {
      on_ensure = [this](const std::string& package, const std::string& target) { calls.add(package, target); };
    }
    api_ = std::make_unique<LocalApi>(fmt::format("http://127.0.0.1:{}", port_), kToken, connector.path(),
                                      std::move(on_ensure));
    auto server = local_api::Server::create(std::move(*fd), *api_, options);
    if (!server) {
      throw std::runtime_error(server.error());
    }
    server_ = std::move(*server);
  }

  LocalApi& api() { return *api_; }
  local_api::Server& server() { return *server_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return api_->url() + "/drivers/ensure"; }

  // Sends `request` on a fresh connection and reads until the server closes it.
  RawConnection::Received exchange(std::string_view request) {
    RawConnection connection(port());
    EXPECT_TRUE(connection.connected());
    EXPECT_TRUE(connection.send(request));
    return connection.receive();
  }

  void install(std::string_view package_folder) {
    const fs::path folder = connector.path() / "drivers" / package_folder;
    fs::create_directories(folder);
    util::write_file(folder / "driver.json", "{}").value();
  }

  testing_support::TempDir connector;
  Calls calls;

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<LocalApi> api_;
  std::unique_ptr<local_api::Server> server_;  // stops and joins its threads first
};

TEST(Servir, AnswersAValidRequestToACurlClient) {
  TestServer server;
  const auto answer =
      testing_support::curl_request("POST", server.url(), {"Authorization: Bearer " + kToken}, kBody).value();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"status":"downloading"})");
  EXPECT_EQ(server.calls.list(), (std::vector<std::pair<std::string, std::string>>{{"a@1.0.0", "linux-x64"}}));

  const auto no_token = testing_support::curl_request("POST", server.url(), {}, kBody).value();
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, R"({"error":"token inválido"})");
  const auto get = testing_support::curl_request("GET", server.url(), {"Authorization: Bearer " + kToken}).value();
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, R"({"error":"rota desconhecida"})");
  const auto bad = testing_support::curl_request("POST", server.url(), {"Authorization: Bearer " + kToken},
                                                 R"({"package":"a","target":"linux-x64"})")
                       .value();
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"package (id@versão) e target inválidos"})");
  EXPECT_EQ(server.calls.count(), 1u);
}

TEST(Servir, ChecksTheCredentialRouteAndBodyByteForByte) {
  const std::string wrong_last = kToken.substr(0, 63) + "0";
  const std::string bearer = "authorization: Bearer " + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const std::string& expected;
  };
  const Case cases[] = {
      {"no authorization header",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\ncontent-length: {}\r\n\r\n{}", kBody.size(), kBody),
       kUnauthorized},
      {"no authorization on another path", "GET /health HTTP/1.1\r\n\r\n", kUnauthorized},
      {"header name in upper case",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\nAUTHORIZATION: Bearer {}\r\ncontent-length: {}\r\n\r\n{}", kToken,
                   kBody.size(), kBody),
       kDownloading},
      {"mixed-case name, spaces and tabs around the value",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\n AuThOrIzAtIoN :\t  Bearer {} \t\r\ncontent-length: {}\r\n\r\n{}",
                   kToken, kBody.size(), kBody),
       kDownloading},
      {"scheme word in lower case",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\nauthorization: bearer {}\r\ncontent-length: {}\r\n\r\n{}", kToken,
                   kBody.size(), kBody),
       kUnauthorized},
      {"two spaces after the scheme word",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer  {}\r\ncontent-length: {}\r\n\r\n{}", kToken,
                   kBody.size(), kBody),
       kUnauthorized},
      {"one wrong character at the end",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer {}\r\ncontent-length: {}\r\n\r\n{}",
                   wrong_last, kBody.size(), kBody),
       kUnauthorized},
      {"token without the scheme",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\nauthorization: {}\r\ncontent-length: {}\r\n\r\n{}", kToken,
                   kBody.size(), kBody),
       kUnauthorized},
      {"token with one more character",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer {}0\r\ncontent-length: {}\r\n\r\n{}", kToken,
                   kBody.size(), kBody),
       kUnauthorized},
      {"the last authorization wins: wrong after right", post(kBody, "authorization: Bearer " + wrong_last + "\r\n"),
       kUnauthorized},
      {"the last authorization wins: right after wrong",
       fmt::format("POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer {}\r\n{}content-length: {}\r\n\r\n{}",
                   wrong_last, bearer, kBody.size(), kBody),
       kDownloading},
      {"GET with the right token", "GET /drivers/ensure HTTP/1.1\r\n" + bearer + "\r\n", kUnknownRoute},
      {"query string",
       fmt::format("POST /drivers/ensure?x=1 HTTP/1.1\r\n{}content-length: {}\r\n\r\n{}", bearer, kBody.size(), kBody),
       kUnknownRoute},
      {"trailing slash",
       fmt::format("POST /drivers/ensure/ HTTP/1.1\r\n{}content-length: {}\r\n\r\n{}", bearer, kBody.size(), kBody),
       kUnknownRoute},
      {"method in lower case",
       fmt::format("post /drivers/ensure HTTP/1.1\r\n{}content-length: {}\r\n\r\n{}", bearer, kBody.size(), kBody),
       kUnknownRoute},
      {"request line without a path", "POST\r\n" + bearer + "\r\n", kUnknownRoute},
      {"protocol version ignored",
       fmt::format("POST /drivers/ensure HTTP/9.9 extra\r\n{}content-length: {}\r\n\r\n{}", bearer, kBody.size(),
                   kBody),
       kDownloading},
      {"lines ended by LF alone inside the header block",
       fmt::format("POST /drivers/ensure HTTP/1.1\nauthorization: Bearer {}\ncontent-length: {}\r\n\r\n{}", kToken,
                   kBody.size(), kBody),
       kDownloading},
      {"lines without a colon and empty names are skipped", post(kBody, "garbage line\r\n: no name\r\nx-other: 1\r\n"),
       kDownloading},
      {"extra keys beside package and target", post(R"({"x":[1,2],"package":"a@1.0.0","target":"linux-x64","y":null})"),
       kDownloading},
      {"target missing", post(R"({"package":"a@1.0.0"})"), kBadRequest},
      {"package without @", post(R"({"package":"a","target":"linux-x64"})"), kBadRequest},
      {"target that is not a string", post(R"({"package":"a@1.0.0","target":7})"), kBadRequest},
      {"target with a dot", post(R"({"package":"a@1.0.0","target":"linux.x64"})"), kBadRequest},
      {"body that is not JSON", post("package=a@1.0.0"), kBadRequest},
      {"body that is an array", post(R"(["a@1.0.0","linux-x64"])"), kBadRequest},
      {"empty body", post(""), kBadRequest},
  };
  TestServer server;
  for (const auto& c : cases) {
    const auto received = server.exchange(c.request);
    EXPECT_TRUE(received.closed) << c.name;
    EXPECT_EQ(received.bytes, c.expected) << c.name;
  }
}

TEST(Servir, ReadsTheContentLengthUnderItsRules) {
  TestServer server;
  const std::string head = "POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer " + kToken + "\r\n";

  // Not a number: nothing is awaited, so the body that follows later is never read.
  for (const char* value : {"abc", "-5", "", "18446744073709551616", "+", "1 2", "0x10"}) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(head + "content-length: " + value + "\r\n\r\n"));
    const auto received = connection.receive();
    EXPECT_EQ(received.bytes, kBadRequest) << value;
  }

  // A body sent after the header block is awaited, also with a "+" sign and when an earlier
  // content-length said otherwise (the last one wins).
  for (const std::string& headers :
       {fmt::format("content-length: {}\r\n", kBody.size()), fmt::format("content-length: +{}\r\n", kBody.size()),
        fmt::format("content-length: 0\r\ncontent-length:  {} \r\n", kBody.size())}) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(head + headers + "\r\n"));
    ASSERT_TRUE(connection.wait_until_read());
    ASSERT_TRUE(connection.send(kBody));
    EXPECT_EQ(connection.receive().bytes, kDownloading) << headers;
  }

  // A content length of 100,000 waits for 16,384 bytes only: the answer comes while the
  // connection is still open.
  {
    const std::string padded = kBody + std::string(16384 - kBody.size(), ' ');
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(head + "content-length: 100000\r\n\r\n"));
    ASSERT_TRUE(connection.send(padded.substr(0, 10000)));
    ASSERT_TRUE(connection.wait_until_read());
    ASSERT_TRUE(connection.send(padded.substr(10000)));
    EXPECT_EQ(connection.receive().bytes, kDownloading);
  }

  // Bytes beyond the content length that came in the same read stay part of the body.
  EXPECT_EQ(server.exchange(head + "content-length: 1\r\n\r\n" + kBody).bytes, kDownloading);

  // The end of the stream stops the wait; the request goes on with what arrived.
  {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(head + "content-length: 5000\r\n\r\n" + kBody));
    connection.shutdown_write();
    EXPECT_EQ(connection.receive().bytes, kDownloading);
  }
}

// The peer closed or reset `fd`; false while it is open and quiet.
bool closed_by_peer(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

TEST(Servir, ClosesWithoutAnswerOnIncompleteOrOversizedInput) {
  TestServer quick({.request_timeout = std::chrono::milliseconds(300)});
  const std::string head = "POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer " + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case late[] = {
      {"a client that never finishes its header block", head},
      {"a client that announces a body and sends nothing", head + "content-length: 40\r\n\r\n"},
      {"a client that connects and says nothing", ""},
  };
  for (const auto& c : late) {
    SCOPED_TRACE(c.name);
    RawConnection connection(quick.port());
    ASSERT_TRUE(connection.send(c.sent));
    const auto received = connection.receive();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
  }
  {
    SCOPED_TRACE("a client that sends a byte more often than the deadline is still cut off at it");
    RawConnection connection(quick.port());
    const std::string request = post(kBody);
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
      closed = closed_by_peer(connection.fd()) || !connection.send(request.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed) << "the whole request was sent, one byte every 50 ms, without being cut off";
    EXPECT_EQ(connection.receive(std::chrono::milliseconds(100)).bytes, "");
  }

  // With a deadline far beyond the test's own wait, only the size and stream rules can close.
  TestServer patient;
  {
    SCOPED_TRACE("65,537 bytes without a blank line");
    RawConnection connection(patient.port());
    connection.send(std::string(65537, 'a'));
    const auto received = connection.receive();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
  }
  {
    SCOPED_TRACE("the end of the stream before the header block ends");
    RawConnection connection(patient.port());
    ASSERT_TRUE(connection.send("POST /drivers/ensure HTTP/1.1\r\n\r"));
    connection.shutdown_write();
    const auto received = connection.receive();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
  }
  {
    SCOPED_TRACE("a header block of exactly 65,536 bytes with its blank line is still read");
    const std::string start = head + "x-pad: ";
    const std::string block = start + std::string(65536 - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(block.size(), 65536u);
    EXPECT_EQ(patient.exchange(block).bytes, kBadRequest);
  }
  {
    SCOPED_TRACE("the request in small pieces, the blank line split across reads, within the deadline");
    RawConnection connection(patient.port());
    const std::string request = post(kBody);
    for (std::size_t i = 0; i < request.size(); i += 7) {
      // Each piece read before the next is sent; the last one completes the request.
      ASSERT_TRUE(i == 0 || connection.wait_until_read()) << "piece at " << i;
      ASSERT_TRUE(connection.send(request.substr(i, 7)));
    }
    EXPECT_EQ(connection.receive().bytes, kDownloading);
  }
}

TEST(Servir, FindsTheEndOfTheHeaderBlockWhereverTheReadsSplitIt) {
  const std::string request = post(kBody, "x-other: a\r\n");
  for (std::size_t first = 1; first < request.size(); ++first) {
    for (std::size_t second = first; second <= request.size(); second += 1 + (second - first) / 4) {
      local_api::RequestReader reader;
      auto step = reader.feed(std::string_view(request).substr(0, first));
      if (step == local_api::RequestReader::Step::more && second > first) {
        step = reader.feed(std::string_view(request).substr(first, second - first));
      }
      if (step == local_api::RequestReader::Step::more && second < request.size()) {
        step = reader.feed(std::string_view(request).substr(second));
      }
      ASSERT_EQ(step, local_api::RequestReader::Step::complete) << first << " " << second;
      EXPECT_EQ(reader.request().authorization, "Bearer " + kToken) << first << " " << second;
      EXPECT_EQ(reader.request().body, kBody) << first << " " << second;
    }
  }

  // The same reading without sockets: the whole request, or its bytes cut before the blank line.
  testing_support::TempDir connector;
  LocalApi api("http://127.0.0.1:1", kToken, connector.path(), {});
  EXPECT_EQ(local_api::servir(api, request), kDownloading);
  EXPECT_EQ(local_api::servir(api, request), kDownloading);
  EXPECT_EQ(local_api::servir(api, request.substr(0, request.find("\r\n\r\n") + 3)), std::nullopt);
  EXPECT_EQ(local_api::servir(api, "GET / HTTP/1.1\r\n\r\n"), kUnauthorized);
}

TEST(Servir, AtTheBoundTheOldestUnansweredConnectionGoesFirst) {
  // One loop: with several, each lets its own oldest go.
  TestServer server({.request_timeout = std::chrono::seconds(60), .max_connections = 4, .loops = 1});
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->send("P"));
    // Accepted in this order.
    ASSERT_TRUE(eventually([&] { return server.server().open_connections() == static_cast<std::size_t>(i + 1); }));
  }
  ASSERT_EQ(server.server().open_connections(), 4u);
  // The newest sends its request once it is in: a request served before the loop counts the
  // connections would leave nothing to make room for.
  RawConnection newest(server.port());
  const auto oldest = idle[0]->receive();
  EXPECT_TRUE(oldest.closed);
  EXPECT_EQ(oldest.bytes, "");
  ASSERT_TRUE(newest.send(post(kBody)));
  EXPECT_EQ(newest.receive().bytes, kDownloading);
  for (std::size_t i = 1; i < idle.size(); ++i) {
    EXPECT_FALSE(closed_by_peer(idle[i]->fd())) << "connection " << i;
  }
}

// A flood of connections that send nothing, or garbage, at the bound: the connector's request,
// whose head is in and whose body comes a moment later, is never the one closed for room, nor
// is a complete request refused its credential (it gets its 401); the flood makes room among
// itself.
TEST(Servir, AtTheBoundAFloodNeverClosesARequestWhoseHeadIsIn) {
  TestServer server({.request_timeout = std::chrono::seconds(60), .max_connections = 4, .loops = 1});
  const std::string request = post(kBody);
  const std::size_t head = request.size() - kBody.size();
  RawConnection connector(server.port());
  ASSERT_TRUE(connector.send(std::string_view(request).substr(0, head)));
  ASSERT_TRUE(connector.wait_until_read());
  const std::string refused = fmt::format(
      "POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer errado\r\ncontent-length: {}\r\n\r\n", kBody.size());
  RawConnection stranger(server.port());
  ASSERT_TRUE(stranger.send(refused));
  ASSERT_TRUE(stranger.wait_until_read());

  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(flood.back()->send(i % 2 == 0 ? std::string_view("P") : std::string_view("\x16\x03\x01garbage")));
    ASSERT_TRUE(flood.back()->wait_until_read());
  }
  // Room was made among the flood alone: all but its two newest are gone.
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 4; }));
  for (std::size_t i = 0; i + 2 < flood.size(); ++i) {
    EXPECT_TRUE(flood[i]->receive().closed) << "flood connection " << i;
  }
  ASSERT_TRUE(connector.send(kBody));
  EXPECT_EQ(connector.receive().bytes, kDownloading);
  ASSERT_TRUE(stranger.send(kBody));
  EXPECT_EQ(stranger.receive().bytes, kUnauthorized);
}

// With several loops, the one that takes a connection past the bound asks the loop that holds
// the least advanced connections to close one, going by counts of that moment. By the time the
// request is taken up the room may have been made and those connections gone: then nothing is
// closed, neither the connector's request awaiting its body nor an idle connection beside it.
TEST(Servir, ARequestForRoomTakenUpAfterTheRoomWasMadeClosesNothing) {
  struct Case {
    const char* name;
    bool idle_beside;
  };
  const Case cases[] = {
      {"the connector's request alone", false},
      {"the connector's request and an idle connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.request_timeout = std::chrono::seconds(60), .max_connections = 2, .loops = 1});
    const std::string request = post(kBody);
    RawConnection connector(server.port());
    ASSERT_TRUE(connector.send(std::string_view(request).substr(0, request.size() - kBody.size())));
    ASSERT_TRUE(connector.wait_until_read());
    std::optional<RawConnection> idle;
    if (c.idle_beside) {
      idle.emplace(server.port());
      ASSERT_TRUE(idle->send("P"));
      ASSERT_TRUE(idle->wait_until_read());
    }
    ASSERT_EQ(server.server().open_connections(), c.idle_beside ? 2u : 1u);

    local_api::detail::ask_to_shed_incomplete(server.server(), 0);
    ASSERT_TRUE(connector.send(kBody));
    EXPECT_EQ(connector.receive().bytes, kDownloading);
    if (idle) {
      EXPECT_FALSE(closed_by_peer(idle->fd()));
    }
  }
}

// A client writes its request just after connect(); the server may accept the connection before
// a byte of it is in. At a bound held by complete heads refused their credential, such a
// connection is not the one closed for room: the oldest refused head is.
TEST(Servir, AtTheBoundHeldByRefusedHeadsAConnectionThatHasSentNothingYetIsKept) {
  TestServer server({.request_timeout = std::chrono::seconds(60), .max_connections = 2, .loops = 1});
  const std::string refused = fmt::format(
      "POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer errado\r\ncontent-length: {}\r\n\r\n", kBody.size());
  RawConnection first(server.port());
  ASSERT_TRUE(first.send(refused));
  ASSERT_TRUE(first.wait_until_read());
  RawConnection second(server.port());
  ASSERT_TRUE(second.send(refused));
  ASSERT_TRUE(second.wait_until_read());
  RawConnection connector(server.port());  // its request not written yet
  ASSERT_TRUE(eventually([&] { return closed_by_peer(first.fd()) || closed_by_peer(connector.fd()); }));
  EXPECT_FALSE(closed_by_peer(connector.fd())) << "the connector's connection was closed for room";
  ASSERT_TRUE(connector.send(post(kBody)));
  EXPECT_EQ(connector.receive().bytes, kDownloading);
  EXPECT_TRUE(first.receive().closed);
  ASSERT_TRUE(second.send(kBody));
  EXPECT_EQ(second.receive().bytes, kUnauthorized);
}

TEST(Servir, APeerThatResetsWhileItsAnswerIsPreparedCostsNothing) {
  // Without MSG_NOSIGNAL the write would raise SIGPIPE and end this test program.
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  bool in_callback = false;
  TestServer server({.request_timeout = std::chrono::seconds(60)}, [&](const std::string&, const std::string&) {
    std::unique_lock lock(mutex);
    in_callback = true;
    changed.notify_all();
    changed.wait(lock, [&] { return closed; });
  });
  {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(post(kBody)));
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return in_callback; });
    }
    connection.reset();
    {
      const std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }))
      << server.server().open_connections() << " still open";
  EXPECT_EQ(server.exchange(post(kBody)).bytes, kDownloading);
}

TEST(Ensure, FollowsTheJobLifeCycle) {
  TestServer server;
  auto& api = server.api();
  const auto ask = [&](const std::string& body) {
    return testing_support::curl_request("POST", server.url(), {"authorization: Bearer " + kToken}, body).value().body;
  };
  const std::string ready = R"({"status":"ready"})";
  const std::string downloading = R"({"status":"downloading"})";
  const std::string failed = R"({"status":"failed"})";

  // Installed: always ready, never a job (removing the package then starts one).
  server.install("b/2.0.0/linux-x64");
  const std::string b = R"({"package":"b@2.0.0","target":"linux-x64"})";
  EXPECT_EQ(ask(b), ready);
  EXPECT_EQ(ask(b), ready);
  EXPECT_EQ(server.calls.count(), 0u);
  fs::remove(server.connector.path() / "drivers/b/2.0.0/linux-x64/driver.json");
  EXPECT_EQ(ask(b), downloading);
  EXPECT_EQ(server.calls.count(), 1u);

  // New job: one callback; asking again while it runs calls nothing.
  EXPECT_EQ(ask(kBody), downloading);
  EXPECT_EQ(ask(kBody), downloading);
  EXPECT_EQ(server.calls.count(), 2u);
  EXPECT_EQ(server.calls.list().back(), (std::pair<std::string, std::string>{"a@1.0.0", "linux-x64"}));

  // Another target of the same package is its own job.
  EXPECT_EQ(ask(R"({"package":"a@1.0.0","target":"linux-arm64"})"), downloading);
  EXPECT_EQ(server.calls.count(), 3u);

  // Failed: answered "failed" once, then a new job and a new callback.
  api.finalizar("a@1.0.0", "linux-x64", false);
  EXPECT_EQ(ask(kBody), failed);
  EXPECT_EQ(server.calls.count(), 3u);
  EXPECT_EQ(ask(kBody), downloading);
  EXPECT_EQ(server.calls.count(), 4u);

  // Ended well but nothing on disk: the next request starts over.
  api.finalizar("a@1.0.0", "linux-x64", true);
  EXPECT_EQ(ask(kBody), downloading);
  EXPECT_EQ(server.calls.count(), 5u);

  // Ended well and installed: ready.
  api.finalizar("a@1.0.0", "linux-x64", true);
  server.install("a/1.0.0/linux-x64");
  EXPECT_EQ(ask(kBody), ready);

  // A failure reported for a key that had no job still answers "failed" once.
  api.finalizar("c@1", "x", false);
  EXPECT_EQ(api.ensure("c@1", "x"), "failed");
  EXPECT_EQ(api.ensure("c@1", "x"), "downloading");
  EXPECT_EQ(server.calls.count(), 6u);
  api.finalizar("nothing@1", "x", true);  // no job: nothing happens
  EXPECT_EQ(api.ensure("nothing@1", "x"), "downloading");
}

TEST(Ensure, InstalledMeansARegularDriverJsonOrALinkToOne) {
  TestServer server;
  const fs::path folder = server.connector.path() / "drivers/a/1.0.0/linux-x64";
  fs::create_directories(folder / "driver.json");  // a folder is not a manifest
  EXPECT_EQ(server.api().ensure("a@1.0.0", "linux-x64"), "downloading");
  fs::remove(folder / "driver.json");
  util::write_file(folder / "real.json", "{}").value();
  fs::create_symlink("real.json", folder / "driver.json");
  EXPECT_EQ(server.api().ensure("a@1.0.0", "linux-x64"), "ready");
  EXPECT_EQ(server.calls.count(), 1u);
}

TEST(Jobs, ARunningJobFailsOnceAtSixHundredSeconds) {
  using Claim = local_api::Jobs::Claim;
  using namespace std::chrono_literals;
  struct Step {
    const char* name;
    std::chrono::steady_clock::duration at;
    Claim expected;
  };
  const Step steps[] = {
      {"no job: one is created", 0s, Claim::created},
      {"a millisecond short of 600 s: still running", 600s - 1ms, Claim::downloading},
      {"600 s: failed once, and removed", 600s, Claim::failed},
      {"then a new job", 600s, Claim::created},
      {"its age counts from its own creation, not from the last request", 900s, Claim::downloading},
      {"600 s after its creation", 1200s, Claim::failed},
  };
  local_api::Jobs jobs;
  const auto origin = std::chrono::steady_clock::now();
  const std::string key = local_api::Jobs::key("a@1.0.0", "linux-x64");
  EXPECT_EQ(key, "a@1.0.0|linux-x64");
  for (const auto& step : steps) {
    EXPECT_EQ(jobs.claim(key, origin + step.at), step.expected) << step.name;
  }
}

TEST(Ensure, ConcurrentRequestsForOneKeyCallTheCallbackOnce) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  TestServer server;
  for (int round = 0; round < kRounds; ++round) {
    const std::string package = fmt::format("p{}@1.0.0", round);
    std::barrier start(kThreads);
    std::atomic<int> downloading{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (server.api().ensure(package, "linux-x64") == "downloading") {
          ++downloading;
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(downloading.load(), kThreads);
    EXPECT_EQ(server.calls.count(), static_cast<std::size_t>(round + 1));
  }
}

TEST(Ensure, TwoRequestsOverTheWireWhileTheCallbackIsSlow) {
  Calls calls;
  std::atomic<int> entered{0};
  // The first request is still inside its callback when the second arrives: the job is
  // recorded before the callback runs, so the second neither waits nor calls again.
  std::mutex mutex;
  std::condition_variable second_answered_cv;
  bool second_answered = false;
  TestServer server({.request_timeout = std::chrono::seconds(60)},
                    [&](const std::string& package, const std::string& target) {
                      ++entered;
                      calls.add(package, target);
                      std::unique_lock lock(mutex);
                      second_answered_cv.wait_for(lock, testing_support::patient(testing_support::kPatience),
                                                  [&] { return second_answered; });
                    });
  std::string first_body;
  std::thread first([&] {
    first_body =
        testing_support::curl_request("POST", server.url(), {"authorization: Bearer " + kToken}, kBody).value().body;
  });
  while (entered.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto second =
      testing_support::curl_request("POST", server.url(), {"authorization: Bearer " + kToken}, kBody).value();
  {
    const std::lock_guard lock(mutex);
    second_answered = true;
  }
  second_answered_cv.notify_all();
  first.join();
  EXPECT_EQ(second.body, R"({"status":"downloading"})");
  EXPECT_EQ(first_body, R"({"status":"downloading"})");
  EXPECT_EQ(calls.count(), 1u);
}

// The callback's fault is a panic of the connection's work, reported as one; the job goes on.
TEST(Ensure, ACallbackThatThrowsLeavesTheJobRunning) {
  const testing_support::RecordedPanics panics;
  std::atomic<int> calls{0};
  TestServer server({.request_timeout = std::chrono::seconds(60)}, [&](const std::string&, const std::string&) {
    ++calls;
    throw std::runtime_error("UI gone");
  });
  EXPECT_EQ(server.exchange(post(kBody)).bytes, kDownloading);
  EXPECT_EQ(server.exchange(post(kBody)).bytes, kDownloading);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_THAT(panics.messages(), testing::ElementsAre("API local: erro inesperado: UI gone"));
  server.api().finalizar("a@1.0.0", "linux-x64", false);
  EXPECT_EQ(server.exchange(post(kBody)).bytes, kFailed);
  server.install("a/1.0.0/linux-x64");
  EXPECT_EQ(server.exchange(post(kBody)).bytes, kReady);
}

// The process-wide API, started with `local_api::start` in a child process of its own (this
// process never starts it, so every test gets a fresh one). `prepare` runs in the child before
// the start, `then` after it with the listener's descriptor; the child then waits to be killed.
// `then` may talk to the test through `to_parent` and `from_parent`.
class ApiProcess {
 public:
  struct Pipes {
    int to_parent;
    int from_parent;
  };

  ApiProcess(const std::function<void()>& prepare, const std::function<void(int listener, Pipes)>& then) {
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    from_child_.reset(up[0]);
    to_child_.reset(down[1]);
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      prepare();
      const auto started = local_api::start(root_.path() / "pelto", root_.path() / "bravik", {});
      if (!started) {
        const std::string text = "start: " + started.error() + "\n";
        (void)util::write_all(up[1], text);
        std::_Exit(1);
      }
      (void)util::write_all(up[1], "started\n");
      then(listener_of(local_api::ambiente()->first), Pipes{up[1], down[0]});
      for (;;) {
        ::pause();
      }
    }
    ::close(up[1]);
    ::close(down[0]);
    const std::string first = read_line();
    if (first != "started") {
      throw std::runtime_error("the API did not start in the child: " + first);
    }
    const auto [url, token] = read_local_api_json();
    url_ = url;
    token_ = token;
    port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;
  ~ApiProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

  // One line the child wrote, without its line feed; empty when the child is gone.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(from_child_.get(), &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    return line;
  }
  void tell_child(std::string_view text) { (void)util::write_all(to_child_.get(), text); }

  // In the child: the descriptor that listens on the API's port.
  static int listener_of(const std::string& url) {
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    for (int fd = 0; fd < 1024; ++fd) {
      int listening = 0;
      socklen_t size = sizeof listening;
      sockaddr_in address{};
      socklen_t length = sizeof address;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && ntohs(address.sin_port) == port) {
        return fd;
      }
    }
    return -1;
  }

 private:
  std::pair<std::string, std::string> read_local_api_json() const {
    const auto value = util::json::parse_strict(util::read_file(root_.path() / "pelto/local-api.json").value());
    return {value->at("url").get<std::string>(), value->at("token").get<std::string>()};
  }

  testing_support::TempDir root_;
  util::UniqueFd from_child_;
  util::UniqueFd to_child_;
  pid_t pid_ = -1;
  std::string url_;
  std::string token_;
  std::uint16_t port_ = 0;
};

// The soft limit of open descriptors of this process raised to at least `wanted` (as far as
// the hard limit allows).
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What a desktop session gives a program: 1,024 descriptors.
void desktop_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 1024;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Hostile, SlowClientsDoNotStarveTheConnector) {
  // 1,100 local connections that each send one byte every 2 seconds, reconnecting whenever
  // the server lets one go, against the API in a process with the desktop's descriptor limit.
  constexpr int kSlowClients = 1100;
  allow_descriptors(4 * kSlowClients);
  ApiProcess api(desktop_descriptor_limit, [](int, ApiProcess::Pipes) {});

  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::atomic<int> rounds{0};
  std::thread attacker([&] {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlowClients; ++i) {
      slow.push_back(std::make_unique<RawConnection>(api.port()));
    }
    const std::string_view request = "POST /drivers/ensure HTTP/1.1\r\n";
    std::vector<std::size_t> sent(kSlowClients, 0);
    while (!stop) {
      for (int i = 0; i < kSlowClients && !stop; ++i) {
        if (!slow[i]->connected() || closed_by_peer(slow[i]->fd()) ||
            !slow[i]->send(request.substr(sent[i] % request.size(), 1))) {
          slow[i] = std::make_unique<RawConnection>(api.port());
          sent[i] = 0;
          ++reconnects;
          continue;
        }
        ++sent[i];
      }
      ++rounds;
      for (int waited = 0; waited < 200 && !stop; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });

  // Four rounds of bytes two seconds apart, six seconds at least: past the server's five-second
  // whole-request deadline, the point where a per-read time-out would have let any of them go.
  EXPECT_TRUE(eventually([&] { return rounds >= 4; }, std::chrono::minutes(1)));
  const auto answer = testing_support::curl_request("POST", api.url() + "/drivers/ensure",
                                                    {"authorization: Bearer " + api.token()}, kBody);
  stop = true;
  attacker.join();
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"status":"downloading"})");
  // The server let slow connections go instead of holding them.
  EXPECT_GT(reconnects.load(), 0);
}

TEST(Hostile, APersistentAcceptErrorPausesTheLoopInsteadOfSpinning) {
  struct Case {
    const char* name;
    // Runs in the API's process right after the start; true when accepting works again
    // once `recover` ran.
    std::function<void(int listener)> break_accept;
    std::function<void()> recover;
    bool recovers;
  };
  static std::vector<int> filler;  // the child's own copy
  const Case cases[] = {
      {"out of descriptors (EMFILE)",
       [](int) {
         for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
           filler.push_back(fd);
         }
       },
       [] {
         for (const int fd : filler) {
           ::close(fd);
         }
       },
       true},
      {"listener shut down (EINVAL)", [](int listener) { ::shutdown(listener, SHUT_RD); }, [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto limit = [] {
      rlimit small{};
      ::getrlimit(RLIMIT_NOFILE, &small);
      small.rlim_cur = 64;
      ::setrlimit(RLIMIT_NOFILE, &small);
    };
    ApiProcess api(limit, [&c](int listener, ApiProcess::Pipes pipes) {
      c.break_accept(listener);
      (void)util::write_all(pipes.to_parent, "broken\n");
      char go = 0;
      (void)::read(pipes.from_parent, &go, 1);
      // CPU time of the whole process over one second while a connection waits.
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      const auto micros = [](const rusage& usage) {
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
      };
      c.recover();
      (void)util::write_all(pipes.to_parent, fmt::format("{}\n", (micros(after) - micros(before)) / 1000));
    });
    ASSERT_EQ(api.read_line(), "broken");
    // A connection waits to be accepted (a listener that was shut down refuses it).
    RawConnection waiting(api.port());
    ASSERT_EQ(waiting.connected(), c.recovers);
    if (c.recovers) {
      ASSERT_TRUE(waiting.send(
          fmt::format("POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer {}\r\ncontent-length: {}\r\n\r\n{}",
                      api.token(), kBody.size(), kBody)));
    }
    api.tell_child("g");
    const int cpu_ms = std::stoi(api.read_line());
    // A loop that spins uses the whole second.
    EXPECT_LT(cpu_ms, 250);
    if (c.recovers) {
      EXPECT_EQ(waiting.receive().bytes, kDownloading);
    }
  }
}

TEST(Hostile, OutOfDescriptorsTheOldestUnansweredConnectionMakesRoom) {
  int up[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  util::UniqueFd from_child(up[0]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The server in a process with few descriptors: one idle connection of its own, then
    // every free descriptor taken.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    TestServer server;
    RawConnection idle(server.port());
    (void)idle.send("P");
    while (server.server().open_connections() != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    (void)util::write_all(up[1], fmt::format("{}\n", server.port()));
    for (;;) {
      ::pause();
    }
  }
  ::close(up[1]);
  std::string port;
  for (char c = 0; ::read(from_child.get(), &c, 1) == 1 && c != '\n';) {
    port.push_back(c);
  }
  ASSERT_FALSE(port.empty());
  RawConnection connector(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_TRUE(connector.send(post(kBody)));
  EXPECT_EQ(connector.receive(std::chrono::seconds(10)).bytes, kDownloading);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
