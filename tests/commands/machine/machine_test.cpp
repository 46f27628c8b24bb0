#include "commands/machine/machine.h"
#include "commands/machine/machine_detail.h"

#include "support/runtime_packages.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/text.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using machine::detail::Mount;

// The processors this test may run on, as the kernel reports them.
std::uint32_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  return static_cast<std::uint32_t>(CPU_COUNT(&set));
}

// True when no CPU quota applies to the test at the cgroup roots.
bool no_cpu_quota() {
  const auto v2 = util::read_file("/sys/fs/cgroup/cpu.max");
  const auto v1 = util::read_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  return (!v2 || util::trim(*v2).starts_with("max")) && (!v1 || util::trim(*v1) == "-1");
}

// The type of the file system that holds `path`, found by its device number in mountinfo.
std::optional<std::string> type_holding(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  const std::string device = fmt::format("{}:{}", major(info.st_dev), minor(info.st_dev));
  const std::string mountinfo = util::read_file("/proc/self/mountinfo").value_or("");
  for (const auto line : util::split_lines(mountinfo)) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
      const auto end = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() > 2 && fields[2] == device && dash != fields.end() && dash + 1 != fields.end()) {
      return std::string(*(dash + 1));
    }
  }
  return std::nullopt;
}

TEST(MachineFacts, AgreeWithWhatTheSystemReports) {
  const testing_support::TempDir dir;
  const auto specs = machine::collect(dir.path());
  EXPECT_EQ(specs.os, "linux");
  EXPECT_EQ(specs.arch, "x86_64");

  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  EXPECT_EQ(specs.memory_mb, (static_cast<std::uint64_t>(info.totalram) * info.mem_unit) >> 20);

  ASSERT_TRUE(specs.cpu_cores.has_value());
  EXPECT_GE(*specs.cpu_cores, 1U);
  EXPECT_LE(*specs.cpu_cores, affinity_count());
  if (no_cpu_quota()) {
    EXPECT_EQ(*specs.cpu_cores, affinity_count());
  }

  if (fs::exists("/etc/os-release")) {
    const std::string version =
        testing_support::run_checked("sh", {"-c", ". /etc/os-release; printf %s \"$VERSION_ID\""});
    EXPECT_EQ(specs.os_version, version);
  }

  const auto type = type_holding(dir.path());
  ASSERT_TRUE(type.has_value());
  if (*type == "tmpfs") {
    GTEST_SKIP() << "the temporary folder is in memory: no disk holds it";
  }
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &figures), 0);
  const auto expected = (static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize) >> 20;
  ASSERT_TRUE(specs.disk_free_mb.has_value());
  // Others write to the disk meanwhile: the figures agree to within a little.
  EXPECT_NEAR(static_cast<double>(*specs.disk_free_mb), static_cast<double>(expected), 256.0);
  EXPECT_EQ(
      util::json::compact(specs.to_json()),
      fmt::format(R"({{"os":"linux","osVersion":{},"arch":"x86_64","cpuCores":{},"memoryMb":{},"diskFreeMb":{}}})",
                  specs.os_version ? "\"" + *specs.os_version + "\"" : "null", *specs.cpu_cores, specs.memory_mb,
                  *specs.disk_free_mb));
}

TEST(MachineFacts, APathUnderNoDiskHasNoFreeSpace) {
  EXPECT_EQ(machine::free_mb("relativo/sem/raiz"), std::nullopt);
  const auto root = machine::free_mb("/");
  const auto proc = machine::free_mb("/proc/self");
  ASSERT_EQ(root.has_value(), proc.has_value()) << "/proc is not listed: / holds it";
  if (root) {
    EXPECT_NEAR(static_cast<double>(*proc), static_cast<double>(*root), 256.0);
  }
}

TEST(MountList, LeavesOutWhatCannotHoldTheDataRoot) {
  const std::string mountinfo =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 0:6 / /sys rw - sysfs sysfs rw\n"
      "25 22 0:7 / /tmp rw - tmpfs tmpfs rw\n"
      "26 22 8:2 / /home rw shared:1 - btrfs /dev/sda2 rw\n"
      "27 22 0:8 / /run rw - tmpfs tmpfs rw\n"
      "28 27 8:17 / /run/media/ana/PENDRIVE rw - vfat /dev/sdb1 rw\n"
      "29 27 8:18 / /run/lock rw - ext4 /dev/sdb2 rw\n"
      "30 22 0:9 / /mnt/rede rw - nfs4 srv:/x rw\n"
      "31 22 0:10 / /snap/core rw - squashfs /dev/loop0 ro\n"
      "32 22 8:3 / /mnt/com\\040espaco rw - xfs /dev/sda3 rw\n"
      "33 22 0:11 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
      "34 22 0:12 / /media/gvfs rw - fuse.gvfsd-fuse gvfsd rw\n";
  std::vector<std::string> points;
  for (const auto& mount : machine::detail::disk_mounts(mountinfo)) {
    points.push_back(mount.point);
  }
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/home", "/run/media/ana/PENDRIVE", "/mnt/com espaco",
                                              "/var/lib/docker/overlay2/x/merged"}));
}

TEST(MountList, TheLongestWholeComponentPrefixHoldsAPath) {
  const std::vector<Mount> mounts = {
      {"/", "ext4"}, {"/home", "ext4"}, {"/home/ana/dados", "xfs"}, {"/home", "btrfs"}, {"/srv", "ext4"}};
  const struct {
    const char* path;
    std::optional<std::size_t> mount;
  } cases[] = {
      {"/home/ana/.local/share/pelto", 3},  // the later of two equal points
      {"/home", 3},
      {"/homeland/x", 0},
      {"/home/ana/dados/pelto", 2},
      {"/home/ana/dadosx", 3},
      {"/srv", 4},
      {"/", 0},
      {"relativo", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine::detail::holding_mount(mounts, c.path), c.mount) << c.path;
  }
  EXPECT_EQ(machine::detail::holding_mount({{"/home", "ext4"}}, "/var/x"), std::nullopt);
}

TEST(OsRelease, TheValueOfAKeyWithoutItsQuotes) {
  EXPECT_EQ(machine::detail::release_value("NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "VERSION_ID"), "12");
  EXPECT_EQ(machine::detail::release_value("DISTRIB_RELEASE=22.04\n", "DISTRIB_RELEASE"), "22.04");
  EXPECT_EQ(machine::detail::release_value("VERSION_IDX=1\nVERSION=\"12 (a)\"\n", "VERSION_ID"), std::nullopt);
  EXPECT_EQ(machine::detail::release_value("VERSION_ID=\n", "VERSION_ID"), "");
}

TEST(CpuQuota, AQuotaAllowsItsWholeProcessorsAndAtLeastOne) {
  EXPECT_EQ(machine::detail::quota_cores("200000", "100000"), 2U);
  EXPECT_EQ(machine::detail::quota_cores("150000", "100000"), 1U);
  EXPECT_EQ(machine::detail::quota_cores("50000", "100000"), 1U);
  EXPECT_EQ(machine::detail::quota_cores("-1", "100000"), std::nullopt);
  EXPECT_EQ(machine::detail::quota_cores("max", "100000"), std::nullopt);
  EXPECT_EQ(machine::detail::quota_cores("100000", "0"), std::nullopt);
}

}  // namespace
