// The port an app listens on (asked of `lsof`, remembered per process) and the machine's
// network address.

#include "services/supervise_detail.h"

#include "install/process.h"
#include "util/fd.h"
#include "util/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace supervise {

namespace {

// `lsof` normally answers in well under a second; one that hangs must not hold a caller.
constexpr std::uint64_t kLsofTimeoutMs = 10'000;

// The public address `lan_ip` routes towards; nothing is sent to it.
constexpr const char* kLanProbeAddress = "1.1.1.1";

// Process id to listening port of the processes seen listening. An entry is dropped when its
// process is found gone, so a reused pid never inherits the port of the app before it.
class PortCache {
 public:
  std::optional<std::uint16_t> find(std::uint32_t pid) {
    const std::lock_guard lock(mutex_);
    const auto it = ports_.find(pid);
    if (it == ports_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  void store(std::uint32_t pid, std::uint16_t port) {
    const std::lock_guard lock(mutex_);
    ports_.emplace(pid, port);
  }
  void forget(std::uint32_t pid) {
    const std::lock_guard lock(mutex_);
    ports_.erase(pid);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::uint16_t> ports_;
};

// Never destroyed: reaper threads may still use it while the program exits.
PortCache& port_cache() {
  static PortCache* const cache = new PortCache;
  return *cache;
}

}  // namespace

std::optional<std::uint16_t> listening_port(std::uint32_t pid) {
  const auto output = install::process::run_with_options(
      "lsof", {"-n", "-P", "-a", "-p", std::to_string(pid), "-iTCP", "-sTCP:LISTEN", "-Fn"}, {}, kLsofTimeoutMs);
  if (!output) {
    return std::nullopt;
  }
  return detail::parse_lsof_port(output->stdout_text);
}

std::optional<std::string> lan_ip() { return detail::lan_ip(kLanProbeAddress); }

namespace detail {

std::optional<std::uint16_t> cached_listening_port(std::uint32_t pid) {
  if (auto port = port_cache().find(pid)) {
    return port;
  }
  auto port = listening_port(pid);
  if (port) {
    port_cache().store(pid, *port);
  }
  return port;
}

std::optional<std::uint16_t> cached_port(std::uint32_t pid) { return port_cache().find(pid); }

void forget_port(std::uint32_t pid) { port_cache().forget(pid); }

std::optional<std::uint16_t> parse_lsof_port(std::string_view output) {
  for (std::string_view line : util::split_lines(output)) {
    if (line.empty() || line.front() != 'n') {
      continue;
    }
    std::string_view name = line.substr(1);
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
    }
    if (name.starts_with('+')) {
      name.remove_prefix(1);
    }
    if (name.empty()) {
      continue;
    }
    std::uint32_t value = 0;
    bool number = true;
    for (const char c : name) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) {
        number = false;
        break;
      }
    }
    if (number) {
      return static_cast<std::uint16_t>(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> lan_ip(const char* probe_address) {
  const util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::nullopt;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::nullopt;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (::inet_pton(AF_INET, probe_address, &remote.sin_addr) != 1 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return std::nullopt;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace detail

}  // namespace supervise
