// The connector's driver requests while a flood of token-less connections holds the local API
// at its bound: how many of the connector's requests are answered.
//
//   build/bench/local_api_flood_bench [--requests 200] [--flooders 8] [--held 96] [--gap-ms 20]
//
// The API runs in this process (local_api::start). Each flooder thread keeps `--held`
// connections open to it, half of them silent, half sending a few bytes of garbage, and keeps
// replacing its oldest with a new one, so that the server sits at its bound and must close
// connections to take new ones. Meanwhile the connector sends `--requests` requests whose head
// and body go `--gap-ms` apart, then as many in one write, one after the other, and counts
// those answered with a status. Prints the share answered for each kind.
#include "services/local_api.h"
#include "util/fd.h"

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

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_arguments(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: %s [--requests N] [--flooders F] [--held H] [--gap-ms G]\n", argv[0]);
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

  const std::string body = R"({"package":"impressora@1.0.0","target":"linux-x64"})";
  const std::string head = fmt::format(
      "POST /drivers/ensure HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\ncontent-length: {}\r\n\r\n",
      token, body.size());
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
  std::error_code ec;
  fs::remove_all(folder, ec);

  std::printf("flood: %d threads holding %d connections each, %ld connections made\n", settings.flooders, settings.held,
              flood);
  std::printf("connector, head and body %d ms apart: %d of %d answered (%.1f %%)\n", settings.gap_ms, split_answered,
              settings.requests, 100.0 * split_answered / settings.requests);
  std::printf("connector, one write:               %d of %d answered (%.1f %%)\n", whole_answered, settings.requests,
              100.0 * whole_answered / settings.requests);
  return 0;
}
