// keep_new onto the file systems of USB sticks, FAT and exFAT, on a small image mounted
// through FUSE, as this machine's kernel has no driver for them: no hard links, no exclusive
// rename, no modes, and room for one copy of the file saved.

#include "install/process.h"
#include "support/matchers.h"
#include "support/mounts.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/temp_file.h"
#include "util/temp_file_detail.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::cannot_mount;
using testing_support::FailsWith;
using testing_support::names_in;
using testing_support::read_text;

[[maybe_unused]] testing::Environment* const kPrivateMounts =
    testing::AddGlobalTestEnvironment(new testing_support::PrivateMounts);

// A stick of 8 MiB: a file of 5 MiB fits once, not twice.
constexpr off_t kStickSize = off_t{8} << 20;
constexpr std::size_t kLargeFile = std::size_t{5} << 20;

struct Stick {
  const char* name;
  const char* mkfs;      // makes the file system in an image
  const char* daemon;    // serves it through FUSE, in the foreground
  const char* packages;  // Debian's, for the skip reason
  bool block_device;     // the daemon, run by root, takes only a block device
};

const Stick kFat{"Fat", "mkfs.vfat", "fusefat", "dosfstools and fusefat", false};
const Stick kExfat{"Exfat", "mkfs.exfat", "mount.exfat-fuse", "exfatprogs and exfat-fuse", true};

void PrintTo(const Stick& stick, std::ostream* out) { *out << stick.name; }

std::string stick_name(const testing::TestParamInfo<Stick>& param) { return param.param.name; }

// The full path of the program `name` on PATH or in the system's program folders, which the
// PATH of a test run may lack.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path == nullptr ? "" : path;
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (std::size_t begin = 0; begin <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', begin), folders.size());
    const fs::path candidate = fs::path(folders.substr(begin, end - begin)) / name;
    if (end > begin && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

// Attaches `image` to a free loop device that detaches itself once its last user closes it, so
// nothing stays attached whatever ends this program. The open device, or why not.
util::Expected<util::UniqueFd, std::string> attach_loop(const fs::path& image, fs::path& device) {
  const util::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    return std::unexpected(fmt::format("/dev/loop-control: {}", std::strerror(errno)));
  }
  const util::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) {
    return std::unexpected(fmt::format("{}: {}", image.string(), std::strerror(errno)));
  }
  // Another program may take the free device first.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      return std::unexpected(fmt::format("LOOP_CTL_GET_FREE: {}", std::strerror(errno)));
    }
    device = fmt::format("/dev/loop{}", number);
    util::UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop) {
      return std::unexpected(fmt::format("{}: {}", device.string(), std::strerror(errno)));
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
      return loop;
    }
    if (errno != EBUSY) {
      return std::unexpected(fmt::format("LOOP_CONFIGURE {}: {}", device.string(), std::strerror(errno)));
    }
  }
  return std::unexpected(std::string("every free loop device was taken first"));
}

// Starts `argv` as a child that the kernel asks to end (SIGTERM) when this program ends, its
// output in `log`. A FUSE daemon ends by unmounting its file system: killed outright, the last
// process in the mount namespace, it would take the mount down itself and wait forever for its
// own answer to the kernel's last request (fuseblk's DESTROY).
pid_t start_daemon(const std::vector<std::string>& argv, const fs::path& log) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
    ::_exit(126);
  }
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = ::open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    ::_exit(126);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

bool is_fuse(const fs::path& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

std::uint64_t free_bytes(const fs::path& path) {
  struct statvfs info {};
  EXPECT_EQ(::statvfs(path.c_str(), &info), 0);
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Each test has a fresh stick of its own, mounted in this program's own mount namespace.
class StickTest : public testing::TestWithParam<Stick> {
 protected:
  void SetUp() override {
    const Stick& stick = GetParam();
    if (!cannot_mount().empty()) {
      GTEST_SKIP() << "no stick to mount: " << cannot_mount();
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "no stick to mount: /dev/fuse: " << std::strerror(errno);
    }
    const auto mkfs = find_program(stick.mkfs);
    const auto daemon = find_program(stick.daemon);
    if (!mkfs || !daemon) {
      GTEST_SKIP() << "no stick to mount: " << stick.mkfs << " or " << stick.daemon << " is missing (Debian's "
                   << stick.packages << ")";
    }

    const fs::path image = dir_.path() / "stick.img";
    {
      const util::UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(file && ::ftruncate(file.get(), kStickSize) == 0) << std::strerror(errno);
    }
    const auto made =
        install::process::run_with_options(mkfs->string(), {image.string()}, {}, testing_support::patient_ms());
    ASSERT_TRUE(made.has_value()) << made.error().display();
    ASSERT_EQ(made->code, 0) << made->stderr_text;

    util::UniqueFd loop;
    fs::path source = image;
    if (stick.block_device) {
      auto attached = attach_loop(image, source);
      if (!attached) {
        GTEST_SKIP() << "no stick to mount: " << attached.error();
      }
      loop = std::move(*attached);
    }
    fs::create_directories(stick_);
    const fs::path log = dir_.path() / "daemon.log";
    // mount.exfat-fuse stays in the foreground only with its debug output (-d).
    const std::vector<std::string> argv =
        stick.block_device
            ? std::vector<std::string>{daemon->string(), "-d", source.string(), stick_.string()}
            : std::vector<std::string>{daemon->string(), "-f", "-o", "rw+", source.string(), stick_.string()};
    daemon_ = start_daemon(argv, log);
    ASSERT_GT(daemon_, 0) << std::strerror(errno);
    // The loop device stays open until the daemon has it, then detaches with it.
    ASSERT_TRUE(testing_support::eventually([&] { return is_fuse(stick_) || daemon_ended(); })) << read_text(log);
    ASSERT_TRUE(is_fuse(stick_)) << stick.daemon << " did not mount the stick:\n" << read_text(log);
  }

  void TearDown() override {
    if (is_fuse(stick_) && ::umount2(stick_.c_str(), 0) != 0) {
      ADD_FAILURE() << "umount " << stick_ << ": " << std::strerror(errno);
      ::umount2(stick_.c_str(), MNT_DETACH);
    }
    // Unmounted, the daemon ends by itself; the kill is for one that hangs.
    if (!testing_support::eventually([&] { return daemon_ended(); })) {
      ADD_FAILURE() << "the daemon of the stick did not end";
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  // Reaps the daemon once it has ended; true from then on.
  bool daemon_ended() {
    if (daemon_ > 0 && ::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
      daemon_ = -1;
    }
    return daemon_ <= 0;
  }

  testing_support::TempDir dir_;
  fs::path stick_ = dir_.path() / "stick";
  pid_t daemon_ = -1;
};

// A download as large as most of the stick is saved where one copy fits and two do not.
TEST_P(StickTest, AFileOfMoreThanHalfTheStickIsPlacedWhole) {
  const std::uint64_t room = free_bytes(stick_);
  ASSERT_GT(room, kLargeFile) << "one copy fits";
  ASSERT_LT(room, 2 * kLargeFile) << "two copies do not";
  const std::string content = testing_support::noise(kLargeFile, 3);

  auto part = util::TempFile::create_new(stick_ / "app.part").value();
  ASSERT_TRUE(part.write(content).has_value());
  const auto kept = part.keep_new(stick_ / "app.apk");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_TRUE(read_text(stick_ / "app.apk") == content);
  EXPECT_EQ(names_in(stick_), std::set<std::string>{"app.apk"}) << "no temporary file and no copy left";
}

TEST_P(StickTest, ATakenNameIsLeftAloneAndTheFileGoesUnderAnother) {
  ASSERT_TRUE(util::write_file(stick_ / "app.apk", "theirs").has_value());
  auto part = util::TempFile::create_new(stick_ / "app.part").value();
  ASSERT_TRUE(part.write("mine").has_value());
  EXPECT_THAT(part.keep_new(stick_ / "app.apk"), FailsWith(std::errc::file_exists));
  EXPECT_EQ(read_text(stick_ / "app.apk"), "theirs");
  EXPECT_EQ(names_in(stick_), (std::set<std::string>{"app.apk", "app.part"}));

  ASSERT_TRUE(part.keep_new(stick_ / "app-1.apk").has_value());
  EXPECT_EQ(read_text(stick_ / "app-1.apk"), "mine");
  EXPECT_EQ(read_text(stick_ / "app.apk"), "theirs");
  EXPECT_EQ(names_in(stick_), (std::set<std::string>{"app.apk", "app-1.apk"}));
}

// Where the temporary name was taken over, the file written is copied under a fresh name of
// its own (on a file system whose files have no modes to set) and moved from there. Only on
// exFAT: fusefat reads zeros through the descriptor that wrote a file, so no copy from it can
// be right there. (The temporary file is moved away rather than removed: through FUSE, a file
// that lost its last name reads as zeros too.)
class StickCopyTest : public StickTest {};

TEST_P(StickCopyTest, AFileWhoseTemporaryNameWasTakenOverIsCopiedAndMoved) {
  auto part = util::TempFile::create_new(stick_ / "app.part").value();
  ASSERT_TRUE(part.write("mine").has_value());
  fs::rename(stick_ / "app.part", stick_ / "elsewhere");
  ASSERT_TRUE(util::write_file(stick_ / "app.part", "theirs").has_value());
  const auto kept = part.keep_new(stick_ / "app.apk");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(read_text(stick_ / "app.apk"), "mine");
  EXPECT_EQ(read_text(stick_ / "app.part"), "theirs");
  EXPECT_EQ(names_in(stick_), (std::set<std::string>{"app.apk", "app.part", "elsewhere"}))
      << "what is not ours is left alone, and no copy is left";
}

// The same, when the temporary name is taken over in the instant between the look at it and the
// move: what was moved is found not to be the file written, goes back, and the copy goes in.
TEST_P(StickCopyTest, AFileWhoseTemporaryNameIsTakenOverJustBeforeTheMoveIsCopiedAndMoved) {
  auto part = util::TempFile::create_new(stick_ / "app.part").value();
  ASSERT_TRUE(part.write("mine").has_value());
  // The stick's own calls, but for links, which it has not: the look, then the move, by name.
  bool swapped = false;
  const util::detail::FileSystemFeatures features{.exclusive_rename = true, .hard_links = false, .before_placing = [&] {
                                                    if (!std::exchange(swapped, true)) {
                                                      fs::rename(stick_ / "app.part", stick_ / "elsewhere");
                                                      util::write_file(stick_ / "app.part", "theirs").value();
                                                    }
                                                  }};
  const auto kept = util::detail::keep_new(part, stick_ / "app.apk", features);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_TRUE(swapped);
  EXPECT_EQ(read_text(stick_ / "app.apk"), "mine");
  EXPECT_EQ(read_text(stick_ / "app.part"), "theirs");
  EXPECT_EQ(names_in(stick_), (std::set<std::string>{"app.apk", "app.part", "elsewhere"}));
}

INSTANTIATE_TEST_SUITE_P(UsbSticks, StickTest, testing::Values(kFat, kExfat), stick_name);
INSTANTIATE_TEST_SUITE_P(UsbSticks, StickCopyTest, testing::Values(kExfat), stick_name);

}  // namespace
