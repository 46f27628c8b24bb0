/*
 * Sends real requests to a small HTTP server on the loopback interface and checks what the client
 * makes of the answers. Tests register routes, build a request with get(), change the fields they
 * are about, and then look either at the response or at the text of the error. A received status
 * counts as a response, while refused schemes, timeouts, refused connections and oversized bodies
 * come back as errors. The last two tests need no server: they run tables of URLs and status codes
 * through pure functions.
 */
#include "util/http.h"

#include "support/http_server.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing_support::FailsWith;
using testing_support::FailsWithText;
using testing_support::HttpServer;
using testing_support::IsOk;
using namespace std::chrono_literals;

// Starts from a request marked as loopback, so proxy variables in the environment of whoever runs
// the tests don't divert it. Callers adjust the returned request before sending it.
util::http::Request get(std::string url) {
  util::http::Request request;
  request.url = std::move(url);
  request.options.loopback = true;
  return request;
}

// A loopback port that is bound but not listening: connecting to it is refused.
class RefusingPort {
 public:
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one. getsockname
  // then reads back which one it was, in network byte order, hence the ntohs. listen() is left out
  // on purpose: that is what makes connections fail.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  // The object owns its descriptor; a copy would close the same number twice.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // The port stays taken until this close, so no other program can start listening on it while a
  // test counts on refusal.
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(HttpRequest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpServer server;
  // The handler sends back what it received, the token in a header and the body behind "got ", so
  // the answer alone shows that both arrived.
  server.route("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen", req.get_header_value("X-Token"));
    res.set_content("got " + req.body, "text/plain");
  });
  auto request = get(server.url("/echo"));
  request.method = "POST";
  request.headers = {"X-Token: abc", "Content-Type: application/json"};
  request.body = R"({"a":1})";
  const auto response = util::http::request(request);
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"(got {"a":1})");
  // The server set "X-Seen"; finding it under two other spellings shows that header names are
  // compared without regard to case.
  EXPECT_EQ(response->header("x-seen"), "abc");
  EXPECT_EQ(response->header("X-SEEN"), "abc");
  EXPECT_EQ(response->header("x-missing"), std::nullopt);
}

TEST(HttpRequest, AnyStatusIsAnAnswer) {
  HttpServer server;
  server.answer("/gone", 410, "bye");
  const auto response = util::http::request(get(server.url("/gone")));
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 410);
  EXPECT_EQ(response->body, "bye");
  // No route was registered for this path, so the server's own 404 must arrive as a response too.
  EXPECT_EQ(util::http::request(get(server.url("/nothing-here")))->status, 404);
}

TEST(HttpRequest, FollowsRedirectsOnlyWhenAsked) {
  HttpServer server;
  server.redirect("/old", "/new");
  server.serve("/new", "the new place");
  auto followed = util::http::request(get(server.url("/old")));
  ASSERT_THAT(followed, IsOk());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "the new place");
  // The redirect carried a Location header and the final answer does not. Finding it here would
  // mean that headers of both answers had been mixed.
  EXPECT_EQ(followed->header("location"), std::nullopt) << "headers of the redirect itself are dropped";

  auto request = get(server.url("/old"));
  // With following off, the 302 itself is the result and its target can be read from the header.
  request.options.follow_redirects = false;
  auto stopped = util::http::request(request);
  ASSERT_THAT(stopped, IsOk());
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(stopped->header("location"), "/new");
}

TEST(HttpRequest, TalksHttpAndHttpsOnlyAlsoOnRedirects) {
  HttpServer server;
  server.redirect("/to-file", "file:///etc/hostname");
  server.redirect("/to-ftp", "ftp://127.0.0.1/x");
  // Four schemes are asked for directly and two are reached through a redirect from an http
  // address. The latter need their own check, because the URL the caller passed in is a permitted
  // one.
  const std::string cases[] = {
      "file:///etc/hostname", "ftp://127.0.0.1/x",    "dict://127.0.0.1/x",
      "gopher://127.0.0.1/x", server.url("/to-file"), server.url("/to-ftp"),
  };
  for (const auto& url : cases) {
    const auto response = util::http::request(get(url));
    EXPECT_THAT(response, FailsWithText("not supported")) << url;
  }
}

TEST(HttpRequest, LoopbackRequestsIgnoreProxySettings) {
  HttpServer server;
  server.serve("/x", "direct");
  // A proxy address that refuses connections: a request that gets an answer can't have gone
  // through it.
  RefusingPort dead_proxy;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_proxy.port());
  testing_support::ScopedEnv a("http_proxy", proxy.c_str());
  testing_support::ScopedEnv b("HTTPS_PROXY", proxy.c_str());
  testing_support::ScopedEnv c("ALL_PROXY", proxy.c_str());
  testing_support::ScopedEnv d("no_proxy", nullptr);
  testing_support::ScopedEnv e("NO_PROXY", nullptr);

  const auto direct = util::http::request(get(server.url("/x")));
  ASSERT_THAT(direct, IsOk());
  EXPECT_EQ(direct->body, "direct");

  auto through_proxy = get(server.url("/x"));
  // The same URL with the flag off now has to go to the refusing proxy, so it fails. This also
  // proves that the settings above take effect and that the first half was not passing by
  // accident.
  through_proxy.options.loopback = false;
  EXPECT_FALSE(util::http::request(through_proxy).has_value()) << "the proxy setting is honoured elsewhere";
}

TEST(HttpRequest, HandsOverTheBodyAsItCameOnTheWire) {
  HttpServer server;
  // The length is passed explicitly because the data contains NUL bytes; built from the bare
  // literal, the string would end at the first of them.
  const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00",
                               21);
  server.route("/packed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip_bytes, "application/octet-stream");
  });
  const auto response = util::http::request(get(server.url("/packed")));
  ASSERT_THAT(response, IsOk());
  // The header announces gzip, yet the bytes must come back unchanged, so the client does no
  // decoding of its own.
  EXPECT_EQ(response->body, gzip_bytes);
  // The request must not offer compression either, since the caller would be handed a packed body.
  EXPECT_EQ(server.requests().back().headers.count("Accept-Encoding"), 0u);
}

TEST(HttpRequest, TransportFailuresAreErrors) {
  HttpServer server;
  server.stall("/silent");
  server.serve("/big", std::string(100, 'x'));
  RefusingPort refusing;

  auto slow = get(server.url("/silent"));
  // The route does not answer in time, so this short limit decides how long the test takes.
  slow.options.total_timeout = 200ms;
  const auto timed_out = util::http::request(slow);
  EXPECT_THAT(timed_out, FailsWithText("timed out"));

  const auto refused = util::http::request(get("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"));
  // Just the host is looked for, as the rest of the message is the transport's wording.
  EXPECT_THAT(refused, FailsWithText("127.0.0.1"));

  auto big = get(server.url("/big"));
  // The body is 100 bytes long and the limit 10; the error names the limit, not the size of the
  // body.
  big.max_body = 10;
  const auto too_large = util::http::request(big);
  EXPECT_THAT(too_large, FailsWith("resposta maior que 10 bytes"));
}

TEST(IsLoopbackUrl, AcceptsOnlyTheThreeLoopbackNamesAsWrittenWithAUsablePort) {
  using util::http::LoopbackScheme;
  // One column covers both modes of the check. kAccepted passes in both, kRefused in neither, and
  // kWithHttps passes when https is allowed.
  enum Accepted { kRefused, kAccepted, kWithHttps };
  struct Case {
    std::string url;
    Accepted accepted;  // kWithHttps: only when https is let through too
  };
  // The check goes by the text as written: no case folding, no percent decoding, no other notation
  // for the same address. That is why LOCALHOST, local%68ost and 127.1 are refused although a
  // client might well reach the loopback interface through them. Ports run from 1 to 65535, so 0
  // and 65536 are the nearest refused neighbours. The entry with an embedded NUL gives its length,
  // 19, so that the NUL and the x behind it are part of the tested string.
  const Case cases[] = {
      // The addresses the launcher's loopback peers use: health checks, the self-updater's
      // test cloud, a report endpoint with or without a path and trailing slashes.
      {"http://127.0.0.1:8080/health", kAccepted},
      {"http://localhost/status?x=1", kAccepted},
      {"http://localhost", kAccepted},
      {"http://[::1]:3000/", kAccepted},
      {"http://[::1]/health", kAccepted},
      {"http://localhost?x=1", kAccepted},
      {"http://localhost#top", kAccepted},
      {"http://localhost:/health", kAccepted},  // an empty port is no port
      {"http://127.0.0.1:1/", kAccepted},
      {"http://127.0.0.1:65535", kAccepted},
      {"http://127.0.0.1:55480/update/linux/1.5.3", kAccepted},
      {"http://127.0.0.1:55480//", kAccepted},
      {"https://localhost:8443/x", kWithHttps},
      {"https://[::1]", kWithHttps},
      // The port must be one a client can connect to.
      {"http://127.0.0.1:abc", kRefused},
      {"http://localhost:abc/", kRefused},
      {"https://127.0.0.1:abc", kRefused},
      {"http://127.0.0.1:0/", kRefused},
      {"http://127.0.0.1:65536/", kRefused},
      {"http://localhost:99999/", kRefused},
      {"http://localhost:80x/", kRefused},
      {"http://localhost:+80/", kRefused},
      {"http://localhost:-1/", kRefused},
      {"http://localhost: 80/", kRefused},
      // A name that only begins like a loopback one.
      {"http://127.0.0.1.evil.example/", kRefused},
      {"http://localhost.evil.example:80/", kRefused},
      {"http://localhostx:80/", kRefused},
      {"http://localhost.:80/", kRefused},
      // A user part sends the request elsewhere, or carries credentials.
      {"http://127.0.0.1@evil.example/", kRefused},
      {"http://127.0.0.1:80@evil.example/", kRefused},
      {"http://localhost@evil.example/", kRefused},
      {"http://@localhost/", kRefused},
      {"http://user:pw@localhost/", kRefused},
      {"http://localhost\\@evil.example/", kRefused},
      {"http://127.0.0.1:80\\evil.example/", kRefused},
      // Other spellings of a loopback address, and other addresses.
      {"http://127.1/", kRefused},
      {"http://2130706433/", kRefused},
      {"http://local%68ost/", kRefused},
      {"http://[0:0::1]/", kRefused},
      {"http://[::1%25lo]/", kRefused},
      {"http://LOCALHOST/", kRefused},
      {"HTTP://localhost/", kRefused},
      {"http://127.0.0.2:80/", kRefused},
      {"http://0.0.0.0:80/", kRefused},
      // Other schemes and malformed addresses.
      {"ftp://127.0.0.1/", kRefused},
      {"file:///etc/passwd", kRefused},
      {"https:/localhost/", kRefused},
      {"http:///localhost/", kRefused},
      {"http:/localhost/", kRefused},
      {"http://", kRefused},
      {"http://localhost /x", kRefused},
      {"http://localhost/a b", kRefused},
      {std::string("http://localhost/\0x", 19), kRefused},
      {"", kRefused},
  };
  for (const auto& c : cases) {
    // For a kWithHttps entry the first call must say false and the second true; for the other two
    // kinds both calls agree.
    EXPECT_EQ(util::http::is_loopback_url(c.url, LoopbackScheme::kHttp), c.accepted == kAccepted) << c.url;
    EXPECT_EQ(util::http::is_loopback_url(c.url, LoopbackScheme::kHttpOrHttps), c.accepted != kRefused) << c.url;
  }
}

TEST(StatusText, GivesTheCodeAndItsReasonPhrase) {
  struct Case {
    long status;
    const char* text;
  };
  // 299 has no standard reason phrase, so the code stands alone, without a trailing space.
  const Case cases[] = {
      {200, "200 OK"}, {302, "302 Found"}, {404, "404 Not Found"}, {503, "503 Service Unavailable"}, {299, "299"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::http::status_text(c.status), c.text);
  }
}

}  // namespace
