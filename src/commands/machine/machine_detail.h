#pragma once

// What machine.h's functions are built from, for the tests to reach directly. Only its
// own source and the tests include this header.

#include "commands/machine/machine.h"

namespace machine::detail {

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

}  // namespace machine::detail
