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

namespace detail {

struct Mount {
  std::string point;  // the mount point, escapes undone
  std::string type;   // the file-system type
};

// The mounts of a `/proc/self/mountinfo` text, in its order, with every file system that
// cannot hold the data root left out (see `free_mb`).
std::vector<Mount> disk_mounts(std::string_view mountinfo);

// The index in `mounts` of the mount that holds `path`: the longest mount point (in bytes)
// that is a prefix of `path` by whole components; the later one of equal length. Nothing
// when none matches.
std::optional<std::size_t> holding_mount(const std::vector<Mount>& mounts, std::string_view path);

// The value of the line `key=` in an os-release style text, every double quote removed.
std::optional<std::string> release_value(std::string_view text, std::string_view key);

// The processors a cgroup CPU quota allows, at least 1: `quota / period` rounded down.
// Nothing for no quota (a negative quota, "max") or unreadable numbers.
std::optional<std::uint32_t> quota_cores(std::string_view quota, std::string_view period);

}  // namespace detail

}  // namespace machine
