/*
 * Reads memory, distribution version, processor count and free disk space from /proc, /etc and
 * system calls, turning a failed reading into an absent value, or zero for memory. One text of the
 * mount list feeds two paths. The processor path finds the cgroup mounts in it and climbs from
 * this process's group to the mount point, looking for the smallest CPU quota. The disk path
 * filters the same lines and picks the mount that holds the given path. The functions in `detail`
 * work on text and lists alone, without touching the system.
 */
#include "commands/machine/machine.h"
#include "commands/machine/machine_detail.h"

#include "util/files.h"
#include "util/text.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace machine {

namespace {

namespace fs = std::filesystem;
using util::json::Json;

// File systems that cannot hold the data root: the kernel's own views, memory and network
// file systems.
constexpr std::array<std::string_view, 30> kSkippedTypes = {
    "proc",        "sysfs",      "devtmpfs",   "devpts", "cgroup",    "cgroup2",  "squashfs", "hugetlbfs",
    "tmpfs",       "ramfs",      "nfs",        "nfs4",   "cifs",      "smb3",     "smbfs",    "mqueue",
    "debugfs",     "tracefs",    "securityfs", "pstore", "bpf",       "configfs", "fusectl",  "autofs",
    "binfmt_misc", "rpc_pipefs", "efivarfs",   "nsfs",   "selinuxfs", "ceph"};

// The prefix test catches FUSE subtypes such as "fuse.sshfs"; "fuseblk", used for block devices,
// has no dot there and passes.
bool skipped_type(std::string_view type) {
  return std::ranges::find(kSkippedTypes, type) != kSkippedTypes.end() || type.starts_with("fuse.");
}

// Matches whole components: "/run" holds "/run" and "/run/x" but not "/running". A `folder` of "/"
// holds only itself here, as the byte after it in "/home" is "h", so callers treat the root
// separately.
bool under(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// /run/media, where desktops mount removable disks, must be tested first, because the /run test
// below would also match it.
bool skipped_point(std::string_view point) {
  if (under(point, "/run/media")) {
    return false;
  }
  return under(point, "/sys") || under(point, "/proc") || under(point, "/run");
}

// Mount points in mountinfo write blanks, tabs, line feeds and backslashes as octal escapes.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs three more bytes after the backslash. In "My\040Disk" the digits 0, 4, 0
    // give (0 << 6) | (4 << 3) | 0 = 32, a blank. A backslash without three octal digits after it
    // is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        // Skips the digits; the loop's own step passes the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Runs of blanks give no empty words. The views point into `line`, so its text must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') {
      ++at;
    }
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) {
      out.push_back(line.substr(at, end - at));
    }
    at = end;
  }
  return out;
}

// Unlike `words`, this keeps empty pieces: "0::/a" gives "0", "" and "/a", and the version 2 test
// in `cgroup_cores` relies on that empty middle. Empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find(separator, at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) {
      return out;
    }
    at = end + 1;
  }
}

// The whole text must be the number: "12x", "max", an empty text and a value too large for `T` all
// give nothing. `from_chars` skips no leading blanks, so callers trim first.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// One line of mountinfo: the root of the mount in its file system, the mount point, the
// file-system type and its super options.
struct MountLine {
  std::string root;
  std::string point;
  std::string type;
  std::string super_options;
};

std::vector<MountLine> mount_lines(std::string_view mountinfo) {
  std::vector<MountLine> out;
  for (const auto line : util::split_lines(mountinfo)) {
    const auto fields = words(line);
    // The number of optional fields before the lone "-" varies, so the type and the super options
    // are counted from it, while the root and the mount point have fixed places at the front.
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 6 || dash == fields.end() || std::distance(dash, fields.end()) < 3) {
      continue;
    }
    out.push_back(
        MountLine{unescape(fields[3]), unescape(fields[4]), std::string(*(dash + 1)), std::string(*(dash + 3))});
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

// The file counts in KiB: "16384000 kB" becomes 16384000 * 1024 >> 20 = 16000 MiB. The first
// MemTotal line decides, and an unreadable number there gives 0.
std::uint64_t memory_total_mb() {
  const auto text = read_text("/proc/meminfo");
  if (!text) {
    return 0;
  }
  for (const auto line : util::split_lines(*text)) {
    if (!line.starts_with("MemTotal:")) {
      continue;
    }
    std::string_view rest = util::trim(line.substr(9));
    if (rest.ends_with("kB")) {
      rest = util::trim(rest.substr(0, rest.size() - 2));
    }
    const auto kib = number<std::uint64_t>(rest);
    return kib ? (*kib * 1024) >> 20 : 0;
  }
  return 0;
}

// The second file is also tried when the first exists but has no VERSION_ID, as on some rolling
// distributions. An empty VERSION_ID counts as found.
std::optional<std::string> os_version() {
  if (const auto text = read_text("/etc/os-release")) {
    if (auto value = detail::release_value(*text, "VERSION_ID")) {
      return value;
    }
  }
  if (const auto text = read_text("/etc/lsb-release")) {
    return detail::release_value(*text, "DISTRIB_RELEASE");
  }
  return std::nullopt;
}

std::optional<std::uint32_t> affinity_cores() {
  // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from 1024
  // up to 1 << 20 processors. Another error, or running out of sizes, falls back to the count of
  // online processors, which ignores affinity.
  for (int size = 1024; size <= 1 << 20; size *= 2) {
    const std::unique_ptr<cpu_set_t, decltype(&::free)> set(CPU_ALLOC(size), &::free);
    if (!set) {
      break;
    }
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    if (::sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      return count > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(count)) : std::nullopt;
    }
    if (errno != EINVAL) {
      break;
    }
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(online)) : std::nullopt;
}

// The smallest quota on the way from this process's cgroup up to the root of the hierarchy
// mounted at `mount` (whose own root in the hierarchy is `mount_root`).
template <class ReadLimit>
std::optional<std::uint32_t> smallest_quota(const MountLine& mount, std::string_view cgroup_path,
                                            ReadLimit read_limit) {
  // A mount may show only part of the hierarchy. With root "/box", mount point "/cg" and group
  // "/box/app", the prefix is cut and the climb starts at "/cg/app"; a group outside "/box" cannot
  // be seen through this mount and gives nothing.
  std::string_view relative = cgroup_path;
  if (mount.root != "/") {
    if (!under(relative, mount.root)) {
      return std::nullopt;
    }
    relative.remove_prefix(mount.root.size());
  }
  std::optional<std::uint32_t> smallest;
  // `relative_path` drops the leading slash; joining an absolute path would replace the mount
  // point instead of extending it.
  fs::path folder = fs::path(mount.point) / fs::path(std::string(relative)).relative_path();
  const fs::path top = fs::path(mount.point);
  for (;;) {
    // A quota on a parent group binds its children too, so each level is read, and a level without
    // a quota does not end the climb.
    if (const auto limit = read_limit(folder); limit && (!smallest || *limit < *smallest)) {
      smallest = limit;
    }
    // Tested after the reading, so the mount point's own limit counts. The other two conditions
    // end the climb at the root of the file system.
    if (folder == top || !folder.has_relative_path() || folder.parent_path() == folder) {
      return smallest;
    }
    folder = folder.parent_path();
  }
}

// The CPU quota of this process's cgroups, version 2 or version 1, with `mountinfo` the text of
// the process's mount list.
std::optional<std::uint32_t> cgroup_cores(std::string_view mountinfo) {
  const auto membership = read_text("/proc/self/cgroup");
  if (!membership) {
    return std::nullopt;
  }
  const auto mounts = mount_lines(mountinfo);
  std::optional<std::uint32_t> smallest;
  // Shared by both cgroup versions, since a machine can mount them side by side; the tightest
  // limit wins.
  auto keep = [&](std::optional<std::uint32_t> limit) {
    if (limit && (!smallest || *limit < *smallest)) {
      smallest = limit;
    }
  };
  for (const auto line : util::split_lines(*membership)) {
    const auto parts = split(line, ':');
    if (parts.size() < 3) {
      continue;
    }
    // Cut from the line rather than taken from `parts[2]`, because a group's path may itself
    // contain ":". For "4:cpu,cpuacct:/a:b" the cut is at 1 + 11 + 2 = 14, which leaves "/a:b".
    const std::string_view path = line.substr(parts[0].size() + parts[1].size() + 2);
    // A version 2 membership has hierarchy 0 and an empty controller list.
    if (parts[0] == "0" && parts[1].empty()) {
      for (const auto& mount : mounts) {
        if (mount.type == "cgroup2") {
          keep(smallest_quota(mount, path, [](const fs::path& folder) -> std::optional<std::uint32_t> {
            const auto text = read_text(folder / "cpu.max");
            if (!text) {
              return std::nullopt;
            }
            const auto fields = words(util::trim(*text));
            // "200000 100000" gives 2 processors; "max 100000" means no quota.
            return fields.size() == 2 ? detail::quota_cores(fields[0], fields[1]) : std::nullopt;
          }));
        }
      }
      continue;
    }
    // Whole names are compared, so "cpuset" or "cpuacct" alone does not pass for "cpu".
    const auto controllers = split(parts[1], ',');
    if (std::ranges::find(controllers, std::string_view("cpu")) == controllers.end()) {
      continue;
    }
    for (const auto& mount : mounts) {
      const auto options = split(mount.super_options, ',');
      if (mount.type == "cgroup" && std::ranges::find(options, std::string_view("cpu")) != options.end()) {
        keep(smallest_quota(mount, path, [](const fs::path& folder) -> std::optional<std::uint32_t> {
          const auto quota = read_text(folder / "cpu.cfs_quota_us");
          const auto period = read_text(folder / "cpu.cfs_period_us");
          if (!quota || !period) {
            return std::nullopt;
          }
          // The files end in a line feed, which `number` would reject without the trim.
          return detail::quota_cores(util::trim(*quota), util::trim(*period));
        }));
      }
    }
  }
  return smallest;
}

std::optional<std::uint32_t> cpu_cores(std::string_view mountinfo) {
  auto cores = affinity_cores();
  // The quota can only lower the count, or supply it when the affinity is unknown: 8 processors
  // with a quota of 2 give 2, and 4 with a quota of 16 stay 4.
  if (const auto quota = cgroup_cores(mountinfo); quota && (!cores || *quota < *cores)) {
    cores = quota;
  }
  return cores;
}

std::optional<std::uint64_t> free_mb_in(std::string_view mountinfo, const fs::path& path) {
  const auto mounts = detail::disk_mounts(mountinfo);
  const auto chosen = detail::holding_mount(mounts, path.string());
  if (!chosen) {
    return std::nullopt;
  }
  struct statvfs figures {};
  // Asks about the mount point rather than `path`, so the path itself need not exist yet.
  if (::statvfs(mounts[*chosen].point.c_str(), &figures) != 0) {
    return std::nullopt;
  }
  // Free blocks are counted in units of `f_frsize`, and the cast makes the product 64 bits wide.
  // 2621440 blocks of 4096 bytes give 10240 MiB.
  return (static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize) >> 20;
}

}  // namespace

Json MachineSpecs::to_json() const {
  Json object = Json::object();
  object["os"] = os;
  object["osVersion"] = os_version ? Json(*os_version) : Json(nullptr);
  object["arch"] = arch;
  object["cpuCores"] = cpu_cores ? Json(*cpu_cores) : Json(nullptr);
  object["memoryMb"] = memory_mb;
  object["diskFreeMb"] = disk_free_mb ? Json(*disk_free_mb) : Json(nullptr);
  return object;
}

MachineSpecs collect(const fs::path& path) {
  // One reading of the mount list serves the CPU quota and the free space: the kernel writes
  // the whole list out at every read.
  const std::string mountinfo = read_text("/proc/self/mountinfo").value_or(std::string());
  MachineSpecs specs;
  specs.memory_mb = memory_total_mb();
  specs.os_version = os_version();
  // If the mount list could not be read, its text is empty: no quota is found, the affinity stands
  // alone and the free space stays absent.
  specs.cpu_cores = cpu_cores(mountinfo);
  specs.disk_free_mb = free_mb_in(mountinfo, path);
  return specs;
}

std::optional<std::uint64_t> free_mb(const fs::path& path) {
  const auto mountinfo = read_text("/proc/self/mountinfo");
  if (!mountinfo) {
    return std::nullopt;
  }
  return free_mb_in(*mountinfo, path);
}

namespace detail {

std::vector<Mount> disk_mounts(std::string_view mountinfo) {
  std::vector<Mount> out;
  for (auto& line : mount_lines(mountinfo)) {
    if (skipped_type(line.type) || skipped_point(line.point)) {
      continue;
    }
    out.push_back(Mount{std::move(line.point), std::move(line.type)});
  }
  return out;
}

std::optional<std::size_t> holding_mount(const std::vector<Mount>& mounts, std::string_view path) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const std::string_view point = mounts[i].point;
    const bool holds = point == "/" ? path.starts_with('/') : under(path, point);
    // With ">=" the later of two mounts on the same point wins, as it covers the earlier one. For
    // "/data/app" among "/", "/data" and "/data2", the choice is "/data".
    if (holds && (!chosen || point.size() >= mounts[*chosen].point.size())) {
      chosen = i;
    }
  }
  return chosen;
}

std::optional<std::string> release_value(std::string_view text, std::string_view key) {
  for (const auto line : util::split_lines(text)) {
    // The length test makes `line[key.size()]` a valid read, and the "=" keeps the key VERSION
    // from matching a VERSION_ID line. The first matching line wins.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') {
      continue;
    }
    std::string value(line.substr(key.size() + 1));
    std::erase(value, '"');
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> quota_cores(std::string_view quota, std::string_view period) {
  const auto q = number<std::int64_t>(quota);
  const auto p = number<std::int64_t>(period);
  if (!q || !p || *q <= 0 || *p <= 0) {
    return std::nullopt;
  }
  // 150000 / 100000 gives 1, and 50000 / 100000 gives 0, which is raised to 1. The upper bound
  // keeps the cast to 32 bits from wrapping.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*q / *p, 1, INT32_MAX));
}

}  // namespace detail

}  // namespace machine
