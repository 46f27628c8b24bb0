/*
 * Gives the process its own mount namespace and keeps the reason for a failure in one shared
 * string, empty once all steps worked.
 */
#include "support/mounts.h"

#include <fmt/format.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

std::string& reason() {
  static std::string text = "not checked yet";
  return text;
}

}  // namespace

const std::string& cannot_mount() { return reason(); }

void PrivateMounts::SetUp() {
  if (::geteuid() != 0) {
    reason() = "mounting a file system needs root";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    reason() = fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno));
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Unsharing alone is not enough: the copied mounts keep their propagation, so new mounts could
    // still spread outside.
    reason() = fmt::format("mount --make-rprivate /: {}", std::strerror(errno));
  } else {
    reason().clear();
  }
}

}  // namespace testing_support
