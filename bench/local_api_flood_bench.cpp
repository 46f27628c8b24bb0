// The connector's driver requests while the local API is held at its bound, by idle
// connections replaced one by one and by a flood of token-less ones: how many of the
// connector's requests are answered.
//
//   build/bench/local_api_flood_bench [--requests 200] [--flooders 8] [--held 96] [--gap-ms 20]
//                                     [--rounds 1000]
//
// First, against a server of its own with a bound of 8, at the bound: the connector's request
// has its head in and awaits its body while the 7 idle connections beside it are closed (with
// a reset) and opened again one by one, so that no more than 8 connections are ever asked for;
// then the body goes. Over `--rounds` rounds, with two event loops and with one, prints how
// often the server closed the connector's authorised request (it should never: the server sees
// more than its bound only while it has yet to notice an idle connection's end, and an idle
// connection is always there to close in its place), and how many idle connections it closed.
//
// Then the API runs in this process (local_api::start). Each flooder thread keeps `--held`
// connections open to it, half of them silent, half sending a few bytes of garbage, and keeps
// replacing its oldest with a new one, so that the server sits at its bound and must close
// connections to take new ones. Meanwhile the connector sends `--requests` requests whose head
// and body go `--gap-ms` apart, then as many in one write, one after the other, and counts
// those answered with a status. Prints the share answered for each kind.
#include "services/local_api.h"
#include "services/local_api/server.h"
#include "support/loopback_client.h"
#include "util/fd.h"
#include "util/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Settings {
  int requests = 200;
  int flooders = 8;
  int held = 96;
  int gap_ms = 20;
  int rounds = 1000;
};

std::optional<Settings> parse_arguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    const int value = std::atoi(argv[++i]);
    if (value <= 0) {
      return std::nullopt;
    }
    if (flag == "--requests") {
      settings.requests = value;
    } else if (flag == "--flooders") {
      settings.flooders = value;
    } else if (flag == "--held") {
      settings.held = value;
    } else if (flag == "--gap-ms") {
      settings.gap_ms = value;
    } else if (flag == "--rounds") {
      settings.rounds = value;
    } else {
      return std::nullopt;
    }
  }
  return settings;
}

util::UniqueFd connect_to(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the server answered with a status line before closing, within 10 s.
bool answered(int fd) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buffer[1024];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received.starts_with("HTTP/1.1 200");
}

// The head and body of the connector's driver request.
struct DriverRequest {
  std::string head;
  std::string body;
};

DriverRequest driver_request(const std::string& token) {
  std::string body = R"({"package":"impressora@1.0.0","target":"linux-x64"})";
  std::string head = fmt::format(
      "POST /drivers/ensure HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\ncontent-length: {}\r\n\r\n",
      token, body.size());
  return {std::move(head), std::move(body)};
}

// Polls `done` every millisecond for at most 10 s; false when it never held.
template <class Done>
bool wait_for(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The peer closed `fd` (its end of the stream or a reset is waiting).
bool closed_by_peer(int fd) {
  pollfd ready{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&ready, 1, 0) != 1) {
    return false;
  }
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Closes `fd` with a reset, which leaves nothing in the kernel's table of sockets.
void reset(util::UniqueFd& fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  fd.reset();
}

struct Replacements {
  int authorised_cut = 0;  // the connector's request closed unanswered after the server took its head
  int cut_on_arrival = 0;  // the connector's request closed before the server was seen to hold it
  long idle_cut = 0;       // idle connections the server closed
  bool stalled = false;    // the server did not settle between two rounds
};

// The rounds of idle connections replaced at the bound, against a server with `loops` event loops.
Replacements replace_at_bound(const fs::path& connector_dir, int rounds, std::size_t loops) {
  constexpr std::size_t kBound = 8;
  constexpr std::size_t kIdle = kBound - 1;
  Replacements result;
  auto listener = util::listen_loopback(0);
  if (!listener) {
    result.stalled = true;
    return result;
  }
  const std::uint16_t port = util::bound_port(listener->get()).value();
  const std::string token(64, 'a');
  local_api::LocalApi api(fmt::format("http://127.0.0.1:{}", port), token, connector_dir, {});
  // No connection of a round gets near the deadline.
  auto server = local_api::Server::create(std::move(*listener), api,
                                          {.request_timeout = 60s, .max_connections = kBound, .loops = loops});
  if (!server) {
    result.stalled = true;
    return result;
  }
  const auto open = [&] { return (*server)->open_connections(); };
  const auto [head, body] = driver_request(token);

  std::deque<util::UniqueFd> idle;
  // The idle connections that the server let go come back.
  const auto refill = [&] {
    for (auto& fd : idle) {
      if (closed_by_peer(fd.get())) {
        ++result.idle_cut;
        fd = connect_to(port);
      }
    }
    while (idle.size() < kIdle) {
      idle.push_back(connect_to(port));
    }
  };
  for (int round = 0; round < rounds; ++round) {
    if (!wait_for([&] {
          refill();
          return open() == kIdle;
        })) {
      result.stalled = true;
      return result;
    }
    testing_support::RawConnection connector(port);
    if (!connector.connected() || !connector.send(head)) {
      result.stalled = true;
      return result;
    }
    bool cut = false;
    if (!wait_for([&] {
          refill();
          cut = closed_by_peer(connector.fd());
          return cut || open() == kBound;
        })) {
      result.stalled = true;
      return result;
    }
    // Once the server holds the connector's connection and has read its head, it is an
    // authorised request awaiting its body.
    if (cut || !connector.wait_until_read()) {
      ++result.cut_on_arrival;
      continue;
    }
    for (std::size_t i = 0; i < kIdle; ++i) {
      reset(idle.front());
      idle.pop_front();
      idle.push_back(connect_to(port));
    }
    if (!connector.send(body) || !answered(connector.fd())) {
      ++result.authorised_cut;
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_arguments(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: %s [--requests N] [--flooders F] [--held H] [--gap-ms G] [--rounds R]\n", argv[0]);
    return 2;
  }
  const Settings settings = *parsed;

  std::string pattern = (fs::temp_directory_path() / "pelto-flood-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  fs::create_directories(folder / "pelto");
  fs::create_directories(folder / "bravik");

  // First, while the kernel's table of sockets, which the rounds read, is still short.
  for (const std::size_t loops : {2, 1}) {
    const auto replaced = replace_at_bound(folder / "bravik", settings.rounds, loops);
    if (replaced.stalled) {
      std::printf("at the bound of 8, %zu loop(s): the server did not settle between rounds\n", loops);
      continue;
    }
    std::printf(
        "at the bound of 8, idle connections replaced one by one, %zu loop(s): %d of %d authorised requests "
        "cut (%d more cut on arrival), %ld idle connections cut\n",
        loops, replaced.authorised_cut, settings.rounds, replaced.cut_on_arrival, replaced.idle_cut);
  }

  const auto started =
      local_api::start(folder / "pelto", folder / "bravik", [](const std::string&, const std::string&) {});
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  const auto [url, token] = local_api::ambiente().value();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  std::atomic<bool> stopping{false};
  std::atomic<long> flood_connections{0};
  std::vector<std::thread> flooders;
  for (int f = 0; f < settings.flooders; ++f) {
    flooders.emplace_back([&, f] {
      std::deque<util::UniqueFd> held;
      for (long n = 0; !stopping; ++n) {
        auto fd = connect_to(port);
        if (!fd) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        ++flood_connections;
        if ((n + f) % 2 == 1) {
          static_cast<void>(send_all(fd.get(), "\x16\x03\x01 lixo"));
        }
        held.push_back(std::move(fd));
        if (held.size() > static_cast<std::size_t>(settings.held)) {
          held.pop_front();
        }
      }
    });
  }
  // Let the flood fill the server before the connector starts.
  while (flood_connections < 1000) {
    std::this_thread::sleep_for(10ms);
  }

  const auto [head, body] = driver_request(token);
  int split_answered = 0;
  int whole_answered = 0;
  for (int i = 0; i < settings.requests; ++i) {
    const auto fd = connect_to(port);
    if (fd && send_all(fd.get(), head)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(settings.gap_ms));
      split_answered += send_all(fd.get(), body) && answered(fd.get()) ? 1 : 0;
    }
  }
  for (int i = 0; i < settings.requests; ++i) {
    const auto fd = connect_to(port);
    whole_answered += fd && send_all(fd.get(), head + body) && answered(fd.get()) ? 1 : 0;
  }
  const long flood = flood_connections.load();
  stopping = true;
  for (auto& thread : flooders) {
    thread.join();
  }

  std::printf("flood: %d threads holding %d connections each, %ld connections made\n", settings.flooders, settings.held,
              flood);
  std::printf("connector, head and body %d ms apart: %d of %d answered (%.1f %%)\n", settings.gap_ms, split_answered,
              settings.requests, 100.0 * split_answered / settings.requests);
  std::printf("connector, one write:               %d of %d answered (%.1f %%)\n", whole_answered, settings.requests,
              100.0 * whole_answered / settings.requests);

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
