#pragma once

#include "util/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Facts about the machine that the local state reports, and the free space of the disk that
// holds a path. Every call reads fresh figures from the system; nothing is cached, no lock is
// taken, and any thread may call. Nothing here fails: a fact that cannot be read is absent.
namespace machine {

// The machine facts of the local state.
struct MachineSpecs {
  std::string os = "linux";
  std::optional<std::string> os_version;  // "osVersion"
  std::string arch = "x86_64";
  std::optional<std::uint32_t> cpu_cores;     // "cpuCores"
  std::uint64_t memory_mb = 0;                // "memoryMb": 0 when it cannot be read
  std::optional<std::uint64_t> disk_free_mb;  // "diskFreeMb"

  // {"os","osVersion","arch","cpuCores","memoryMb","diskFreeMb"}, null for an absent value.
  util::json::Json to_json() const;

  bool operator==(const MachineSpecs&) const = default;
};

// The facts, with `diskFreeMb` for the disk that holds `path` (the data root): total memory
// from /proc/meminfo, the distribution's version from /etc/os-release (else
// /etc/lsb-release), the processors this process may run on (its affinity, bounded by a
// cgroup CPU quota), and `free_mb`. Blocks on small reads and one statvfs().
MachineSpecs collect(const std::filesystem::path& path);

// The MiB available to unprivileged users on the mounted disk file system that holds `path`
// (the one with the longest mount point that is a whole-component prefix of `path`), from a
// fresh list of the mounts; nothing when no listed mount holds it. Pseudo, memory and network
// file systems, and mounts under /sys, /proc and /run (except /run/media), are not listed.
std::optional<std::uint64_t> free_mb(const std::filesystem::path& path);

}  // namespace machine
